#include "tunnel/reload_change.h"

#include <string>
#include <type_traits>
#include <vector>

#include "base/secret.h"
#include "config/record_json.h"

namespace halvorine {
namespace {

// A list of credentials as far as it is a setting: whether it is there and
// empty or not (a listening side with certificates speaks TLS, one with CA
// texts checks against them), each item blank.
template <class T>
void blank(List<T>& list) {
    if (!list) return;
    if constexpr (std::is_same_v<T, CertKeyPair>) {
        for (CertKeyPair& pair : *list) {
            Wipe(pair.KeyPem);
            Wipe(pair.Passphrase);
        }
    }
    std::size_t items = list->size();
    list->clear();
    if (items > 0) list->emplace_back();
}

// The record less what a kept tunnel may change, as text.
std::string settingsOf(const Tunnel& tunnel) {
    Config one;
    one.Tunnels.emplace();
    one.Tunnels->push_back(tunnel);
    Tunnel& bare = one.Tunnels->front();
    blank(bare.Listen.Certs);
    blank(bare.Connect.Certs);
    blank(bare.Listen.CACerts);
    blank(bare.Connect.CACerts);
    blank(bare.Listen.CADatas);
    blank(bare.Connect.CADatas);
    return EncodeConfig(one, "");
}

}  // namespace

bool OverlapsRemoved(const TCPListen& running, const TCPListen& next) {
    auto everywhere = [](const std::string& addr) {
        return addr.empty() || addr == "0.0.0.0" || addr == "::" || addr == "[::]";
    };
    return running.Port == next.Port && running.Addr != next.Addr &&
           (everywhere(running.Addr) || everywhere(next.Addr));
}

TunnelChange ChangeBetween(const Tunnel& running, const Tunnel& next) {
    return settingsOf(running) == settingsOf(next) ? TunnelChange::Kept : TunnelChange::Changed;
}

}  // namespace halvorine
