// For the Python module's garbage collector support: the host objects that a compiler or an
// interpreter holds. A C++ host owns its objects through the shared pointers it registered and
// has no use for this.
#pragma once

#include "vesk/host.h"

namespace vesk {

// Shown, one by one, the host objects that a compiler or an interpreter holds, for a host that
// must account for them (a garbage collector looking for reference cycles through them). A
// non-zero result stops the walk and is its result.
class HostObjectVisitor {
public:
    virtual int operator()(const CallableGenerator& generator) = 0;
    virtual int operator()(const Prop& prop) = 0;
    virtual int operator()(const Callable& callable) = 0;

protected:
    ~HostObjectVisitor() = default;
};

}  // namespace vesk
