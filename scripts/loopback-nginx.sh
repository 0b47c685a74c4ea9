# Sourced by the demo and the benchmarks: one foreground nginx process (no
# master, no workers to chase) with every path inside one folder, listening on
# the loopback interface only.
#
#   loopback_nginx_start FOLDER PORT HTTP SERVER
#       writes FOLDER/nginx.conf (logs and temporary files in FOLDER too) and
#       starts nginx in the background; HTTP holds extra directives of the http
#       block (types, log format, access log), SERVER the server block's lines
#       after its listen line. Sets nginx_pid.
#   loopback_nginx_wait URL
#       waits up to 10 s for URL to answer while nginx runs; otherwise prints
#       nginx's error log and returns 1.

loopback_nginx_start() {
    local folder=$1 port=$2 http=$3 server=$4
    mkdir -p "$folder/tmp"
    nginx_folder=$folder
    cat >"$folder/nginx.conf" <<EOF
daemon off;
master_process off;
pid $folder/nginx.pid;
error_log $folder/error.log warn;
events { worker_connections 64; }
http {
$http
    client_body_temp_path $folder/tmp/body;
    proxy_temp_path $folder/tmp/proxy;
    fastcgi_temp_path $folder/tmp/fastcgi;
    uwsgi_temp_path $folder/tmp/uwsgi;
    scgi_temp_path $folder/tmp/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
$server
    }
}
EOF
    nginx -p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log" &
    nginx_pid=$!
}

loopback_nginx_wait() {
    local url=$1
    for _ in $(seq 50); do
        kill -0 "$nginx_pid" 2>/dev/null || break
        python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' "$url" \
            2>/dev/null && return 0
        sleep 0.2
    done
    cat "$nginx_folder/error.log" >&2
    return 1
}
