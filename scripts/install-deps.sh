#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12.
# With --demo, only what building and running the demos needs (the one-kernel,
# MQTT and two-station demos: brokers and their clients included; no test
# libraries, no compilers for fuzzing, no browser, no node).
set -euo pipefail
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libtomlplusplus-dev libcli11-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler libnats-dev
  nats-server mosquitto mosquitto-clients
)
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev libcli11-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  clang libclang-rt-14-dev dpkg-dev systemd
  libmosquitto-dev mosquitto mosquitto-clients libprotobuf-c-dev protobuf-c-compiler openssl
  libnats-dev nats-server
  python3 python3-pytest python3-venv python3-setuptools python3-wheel
  chromium
)
if [[ "${1:-}" == "--demo" ]]; then
  packages=("${demo_packages[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [[ "${1:-}" != "--demo" ]]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
