# Paths shared by the set-up, test and demo scripts. Sourced, not run.
: "${KESTRUM_VENV:=$(pwd)/.venv}"
: "${KESTRUM_PEERS:=/opt/kestrum-peers}"
: "${KESTRUM_IETF_MIBS:=/var/cache/kestrum/ietf-mibs}"
export KESTRUM_VENV KESTRUM_PEERS KESTRUM_IETF_MIBS
export KESTRUM_SNMPSIM="$KESTRUM_PEERS/bin/snmpsim-command-responder"
