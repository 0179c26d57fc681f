// Code scanner, the lineage program: the command-line entry that scans a script and writes its lineage.
#pragma once

// Registered as the program of zorq_quorvel.engine.utils.dot_to_json when the
// extension loads; nothing to call.
