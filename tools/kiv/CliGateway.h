// `kiv gateway ...`: runs kiv-gateway, the long-running program of its own,
// installed beside kiv, with the remaining arguments.
#pragma once

namespace kivcli {

// Replaces the process with kiv-gateway (beside this program, else on PATH)
// and the arguments after "gateway". Returns only when that failed: the exit
// status after a message on standard error.
int RunGateway(int argc, char** argv);

}  // namespace kivcli
