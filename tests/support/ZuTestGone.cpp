// A library that the build makes and no loader can find (its folder is on
// no search path): what a module that needs it misses.
extern "C" int zu_test_gone()
{
    return 1;
}
