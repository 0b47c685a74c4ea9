// The certificate authorities built in at configure time from PATCHER_CA_BUNDLE
// (cmake/CaBundle.cmake), the only ones a transfer trusts.
#pragma once

#include <QByteArray>

// The PEM text of the authorities; empty when the build trusts the system's store.
QByteArray builtInCaBundle();
