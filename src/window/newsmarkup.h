// The news page's markup made safe for Qt's rich-text engine, before it is laid
// out. That engine recurses once per nesting level while it parses and lays
// out, and its table layout costs about twice as much for every table nested
// in another: 16 nested tables take most of a second, 25 KB of them minutes,
// 50 KB overflow the main thread's stack. A news page nests a few levels, a
// layout table holding a styled table at most.
#pragma once

#include <QString>

// The most elements open inside one another, html and body included; deeper
// start tags (and their end tags) are dropped, their text kept.
inline constexpr int kMaxNewsNesting = 32;
// The most tables open inside one another; the structure (rows, cells) of a
// table nested deeper is dropped, its cells' text kept, separated by spaces.
inline constexpr int kMaxNewsTableNesting = 3;

// html with nesting bounded as above, in one pass over the text (linear in its
// length). Every element the result keeps open is closed by an explicit end
// tag where HTML would close it implicitly (a paragraph by the next one, a
// cell by the next cell, everything by an outer end tag), so the rich-text
// engine nests exactly as counted here. Comments, the doctype and the text of
// script, style, title and textarea elements are passed through unparsed.
QString flattenNewsMarkup(const QString &html);
