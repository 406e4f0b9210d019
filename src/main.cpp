#include "app/entry.h"

int main(int argc, char** argv) { return vocalet::runMain(argc, argv); }
