// Open-descriptor limit at start-up. A stock login's soft limit (often 1024)
// would cap the server at about a thousand clients while the hard limit
// allows far more: the soft limit is raised to the hard one, as servers
// meant to hold many clients do.
#pragma once
#include <sys/resource.h>

namespace mossgate::server {

// Sets the soft RLIMIT_NOFILE to the hard limit (to the system's per-process
// ceiling when the hard limit is unlimited). Silent; when the system refuses,
// the limit stays as it was. Returns the soft limit in force afterwards.
rlim_t raiseDescriptorLimit();

}  // namespace mossgate::server
