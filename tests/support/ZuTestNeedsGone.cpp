// A module that needs libzu_test_gone.so and carries no search path to it,
// so that opening it fails on that library, as a module whose system
// library is not installed does.
extern "C" int zu_test_gone();

extern "C" int zu_test_needs_gone()
{
    return zu_test_gone();
}
