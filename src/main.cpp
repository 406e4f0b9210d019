/*
 * Hands the arguments and runApplication to runMain, whose result becomes the process's exit
 * status.
 */
#include "app/entry.h"
#include "ui/application.h"

int main(int argc, char** argv) { return vocalet::runMain(argc, argv, vocalet::runApplication); }
