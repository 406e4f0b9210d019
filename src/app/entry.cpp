#include "app/entry.h"

#include <csignal>
#include <memory>

#include "base/main_queue.h"

namespace vocalet {

int runMain(int /*argc*/, char** /*argv*/) {
    std::signal(SIGPIPE, SIG_IGN);
    auto loop = std::make_shared<EventLoopMainQueue>();
    setMainQueue(loop);
    loop->run();
    return 0;
}

}  // namespace vocalet
