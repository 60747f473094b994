/*
 * Decides which scrape connection gets a slot, without closing or storing anything itself: the
 * caller acts on the returned choice. Addresses are first reduced to a 16-byte source, and slots
 * are then counted by comparing those sources.
 */
#include "tunnel/telemetry/metrics_slots.h"

#include <algorithm>

namespace halvorine {

ScrapeSource ScrapeSourceOf(const asio::ip::address& address) {
    if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    asio::ip::address_v6 v6 = address.to_v6();
    ScrapeSource bytes = v6.to_bytes();
    // A mapped IPv4 address keeps all its bytes, since its last four tell hosts apart; clearing
    // them would make all IPv4 clients one source.
    if (!v6.is_v4_mapped()) std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
    return bytes;
}

SlotChoice ChooseScrapeSlot(std::span<const HeldSlot> held, const ScrapeSource& source, std::size_t slots,
                            std::size_t perSource) {
    auto heldBy = [&](const ScrapeSource& s) {
        return static_cast<std::size_t>(
            std::count_if(held.begin(), held.end(), [&](const HeldSlot& slot) { return slot.source == s; }));
    };
    std::size_t own = heldBy(source);
    // Tested before free slots, so a source at its share gains none even when some are free.
    if (own >= perSource) {
        auto oldest = std::find_if(held.begin(), held.end(),
                                   [&](const HeldSlot& slot) { return slot.source == source && slot.replaceable; });
        if (oldest == held.end()) return {};
        return {SlotChoice::Replace, static_cast<std::size_t>(oldest - held.begin())};
    }
    if (held.size() < slots) return {SlotChoice::Take};
    SlotChoice choice;
    // Starting from own, with a strict comparison, spares sources that hold no more than the
    // newcomer's, and leaves ties to the oldest slot. With own at 1 and other sources at 1 and 2,
    // only the one at 2 can lose a slot.
    std::size_t most = own;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!held[i].replaceable) continue;
        std::size_t count = heldBy(held[i].source);
        if (count > most) {
            most = count;
            choice = {SlotChoice::Replace, i};
        }
    }
    return choice;
}

}  // namespace halvorine
