#!/usr/bin/env bash
# Prepares a fresh Debian machine for building and testing zolk: the system packages of the
# whole stack, a venv with the Python peers, and the Redis and RabbitMQ services.
# Safe to run again: every step skips what is already in place. Each stage says what it does
# before it starts, as some take minutes on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config python3-dev python3-venv
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libhiredis-dev librabbitmq-dev
  nlohmann-json3-dev libsimdjson-dev libyaml-dev libtomlplusplus-dev libre2-dev libicu-dev
  libssl-dev libhowardhinnant-date-dev libfmt-dev libgtest-dev
  libspdlog-dev libbenchmark-dev
  redis-server rabbitmq-server
)

source scripts/debian.sh

# Python 3.10 is the target interpreter; fall back to python3 where it is absent.
pick_python() {
  local p
  if command -v pyenv >/dev/null 2>&1; then
    for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.10\.[0-9]+$' | sort -V -r); do
      p=$(PYENV_VERSION=$v pyenv which python3.10 2>/dev/null) && { echo "$p"; return; }
    done
  fi
  for p in python3.10 python3; do
    if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import venv' 2>/dev/null; then command -v "$p"; return; fi
  done
  echo "setup: no usable python3" >&2; exit 1
}

make_venv() {
  if [ ! -x .venv/bin/python ]; then
    "$(pick_python)" -m venv .venv
  fi
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
}

start_redis() {
  redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1 && return
  echo "setup: starting redis"
  mkdir -p /var/lib/redis /var/log/redis 2>/dev/null || true
  redis-server --daemonize yes --bind 127.0.0.1 --port 6379 --save '' --appendonly no \
    --dir /tmp --logfile /tmp/zolk-redis.log
  for _ in $(seq 50); do redis-cli -h 127.0.0.1 ping >/dev/null 2>&1 && return; sleep 0.1; done
  echo "setup: redis did not start" >&2; exit 1
}

amqp_listening() { (exec 3<>/dev/tcp/127.0.0.1/5672) 2>/dev/null; }

start_rabbitmq() {
  amqp_listening && return
  echo "setup: starting rabbitmq"
  as_root rabbitmq-server -detached || true
  # The node takes a few seconds to come up, and await_startup fails until its VM answers.
  for _ in $(seq 120); do
    amqp_listening && as_root rabbitmqctl -q await_startup >/dev/null 2>&1 && return
    sleep 1
  done
  echo "setup: rabbitmq did not start" >&2; exit 1
}

echo "setup: Debian packages"
install_missing_packages setup "${DEBIAN_PACKAGES[@]}"
echo "setup: the venv (.venv) and the Python test peers"
make_venv
echo "setup: Redis and RabbitMQ on 127.0.0.1"
start_redis
start_rabbitmq
echo "setup: done"
