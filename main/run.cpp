#include "main/run.h"

namespace app {

// Stand-in until the connection supervisor is wired in.
int RunController(setup::Config config) { return 0; }

}  // namespace app
