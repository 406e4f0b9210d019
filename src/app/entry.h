#pragma once

namespace vocalet {

// The process entry: the asset tool mode, or the application.
int runMain(int argc, char** argv);

}  // namespace vocalet
