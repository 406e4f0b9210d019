// The options of the sanitizer runtimes, built into every executable of a sanitizer
// build (cmake/Sanitizers.cmake): the programs the tests start get them whatever
// environment they are given. *SAN_OPTIONS in the environment still override them.
#ifndef VOCALET_SANITIZER_DIR
#error "built only by cmake/Sanitizers.cmake"
#endif

extern "C" {

#if defined(VOCALET_SANITIZER_ASAN)
// allocator_may_return_null: an allocation too large for the machine throws
// std::bad_alloc as it does without the sanitizer, instead of ending the program.
const char* __asan_default_options() {
    return "check_initialization_order=1:detect_stack_use_after_return=0:allocator_may_return_null=1:"
           "print_suppressions=0";
}
const char* __lsan_default_options() {
    return "print_suppressions=0:suppressions=" VOCALET_SANITIZER_DIR "/lsan.supp";
}
const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" VOCALET_SANITIZER_DIR "/ubsan.supp";
}
#endif

#if defined(VOCALET_SANITIZER_TSAN)
const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:print_suppressions=0:suppressions=" VOCALET_SANITIZER_DIR
           "/tsan.supp";
}
#endif

}  // extern "C"
