// Package zorq_quorvel.agent.implementations: the code-fix agents. It
// re-exports nothing.
#include "host/host.h"

ZQ_PACKAGE(init_agent_implementations, "zorq_quorvel.agent.implementations") {}
