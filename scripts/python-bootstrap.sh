# shellcheck shell=bash
# Sourced by scripts/demo, scripts/test and scripts/build: their stages run in Debian's python3, which
# a minimal Debian 12 may lack; installed here first, saying so.
if [ ! -x /usr/bin/python3 ]; then
  echo "Installing python3 (it runs the stages of this command)..."
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3
fi
