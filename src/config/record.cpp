#include "config/record.h"

#include "base/format.h"

namespace halvorine {

std::string Tunnel::Name() const {
    return Format("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

}  // namespace halvorine
