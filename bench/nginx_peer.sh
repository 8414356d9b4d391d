# Sourced by the benchmark scripts (after BENCH_NAME and PY are set): checks that nginx, curl
# and the programs named in BENCH_TOOLS are installed, makes a private folder D, and offers one
# nginx on a free loopback port, serving $D/www, stopped (and $D removed) when the script exits.
#   bench_nginx_start "EXTRA http{} LINES"   sets PORT and NGINX_PID, or exits with a message
# BENCH_LISTEN_OPTS (e.g. "ssl") is added to the listen line; BENCH_NGINX_WORKERS (default 1) sets
# nginx's worker processes, for a load generator that one worker would hold back.

for tool in /usr/sbin/nginx curl ${BENCH_TOOLS:-}; do
  command -v "$tool" >/dev/null || { echo "$BENCH_NAME: $(basename "$tool") is not installed" >&2; exit 1; }
done
D=$(mktemp -d /tmp/lp-bench-XXXXXX)
chmod 755 "$D"

NGINX_PID=
bench_cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$D"
}
trap bench_cleanup EXIT
mkdir -p "$D/www" "$D/tmp" "$D/logs"

bench_tls_cert() { # a self-signed P-256 certificate for 127.0.0.1: $D/cert.pem and $D/key.pem
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$D/key.pem" -out "$D/cert.pem" \
    -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
}

bench_nginx_try() { # extra http lines
  PORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$D/nginx.conf" <<EOF_CONF
$user_line
worker_processes ${BENCH_NGINX_WORKERS:-1};
daemon off;
pid $D/nginx.pid;
error_log $D/logs/error.log warn;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_body_temp_path $D/tmp/body; proxy_temp_path $D/tmp/proxy; fastcgi_temp_path $D/tmp/fastcgi;
  uwsgi_temp_path $D/tmp/uwsgi; scgi_temp_path $D/tmp/scgi;
  $1
  server { listen 127.0.0.1:$PORT ${BENCH_LISTEN_OPTS:-}; root $D/www; }
}
EOF_CONF
  /usr/sbin/nginx -p "$D" -c "$D/nginx.conf" -e "$D/logs/error.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
    kill -0 "$NGINX_PID" 2>/dev/null || { NGINX_PID=; return 1; }
    sleep 0.05
  done
  return 1
}

bench_nginx_start() { # extra http lines
  for _ in 1 2 3; do bench_nginx_try "$1" && return 0; done
  echo "$BENCH_NAME: nginx did not start" >&2
  exit 1
}
