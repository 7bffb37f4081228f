// The Windows tests link the process runner before the Windows interrupt handling joins them;
// this gives the runner the one function of it that it uses.
#include "support/interrupt.hpp"

namespace quorvane::support {

Error interruptedError() { return Error(std::string(kInterruptedMessage)); }

}  // namespace quorvane::support
