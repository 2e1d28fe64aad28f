// pthread_create of the test program: std::thread reaches it through libstdc++, so the library under
// test sees a genuine creation failure. The real function is found with RTLD_NEXT (under the
// sanitizers that is their interceptor, which forwards in turn).
#include "thread_creation_fault.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

std::atomic<uint32_t> gFailFrom{0};  // 0: never fail
std::atomic<uint32_t> gCreations{0};

CreateFn RealCreate()
{
    static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

}  // namespace

namespace trove_test {

void FailThreadCreationFrom(uint32_t nth)
{
    gCreations.store(0);
    gFailFrom.store(nth);
}

void AllowThreadCreation()
{
    gFailFrom.store(0);
}

}  // namespace trove_test

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    const uint32_t failFrom = gFailFrom.load();
    if (failFrom != 0 && gCreations.fetch_add(1) + 1 >= failFrom) {
        return EAGAIN;
    }
    CreateFn real = RealCreate();
    return real == nullptr ? EAGAIN : real(thread, attr, start, arg);
}
