// Package zorq_quorvel.agent: the code-fix agent and its prompts. The package
// re-exports nothing; the classes are imported from their own modules.
#include "host/host.h"

ZQ_PACKAGE(init_agent, "zorq_quorvel.agent") {}
