// A library for tests only: loaded with dlopen, so that unloading it really
// unmaps it unless something pins it.
extern "C" __attribute__((visibility("default"))) int vexoutilsPinFixture()
{
    return 42;
}
