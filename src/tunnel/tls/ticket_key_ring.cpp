/*
 * Issues and opens TLS session tickets under a list of keys the program supplies. TicketKeyRingOf
 * parses the text and make fetches the one cipher the ring uses. UseTicketKeys then stores a
 * handle to the ring in the context and installs ticketKey, which finds the ring there for each
 * ticket. The ring is const once made, so contexts share it without a lock.
 */
#include "tunnel/tls/ticket_key_ring.h"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace halvorine {

namespace {

using RingHandle = std::shared_ptr<const TicketKeyRing>;

// Runs when a context is freed and drops that context's reference. The slot is null in a context
// that was given no ring, and deleting null does nothing.
void freeRing(void*, void* ring, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<RingHandle*>(ring); }

// Drawn once per process, because storing and looking up must use the same slot.
int ringIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRing);
    return index;
}

bool useKey(const TicketKey& key, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, EVP_CIPHER* algorithm,
            const unsigned char* iv, bool encrypt) {
    // The parameters only point at the key; the MAC copies it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()),
                                          key.secretSize),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(mac, params) != 1) return false;
    return encrypt ? EVP_EncryptInit_ex2(cipher, algorithm, key.aes.data(), iv, nullptr) == 1
                   : EVP_DecryptInit_ex2(cipher, algorithm, key.aes.data(), iv, nullptr) == 1;
}

// OpenSSL's ticket callback: 1 a key is set (and, opening, the ticket
// needs no renewal), 2 opened under an older key and to be renewed, 0 no
// key of that name (a full handshake, and a new ticket), -1 failure.
int ticketKey(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
              int encrypt) {
    const auto* handle = static_cast<const RingHandle*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ringIndex()));
    if (handle == nullptr) return -1;
    const TicketKeyRing& ring = **handle;
    const int ivSize = EVP_CIPHER_get_iv_length(ring.cipher());
    if (encrypt == 1) {
        const TicketKey& key = ring.newest();
        // The name travels in the ticket, and named later finds the key by it.
        std::memcpy(name, key.name.data(), kTicketKeyNameSize);
        if (RAND_bytes(iv, ivSize) != 1) return -1;
        return useKey(key, cipher, mac, ring.cipher(), iv, true) ? 1 : -1;
    }
    const TicketKey* key = ring.named(name);
    if (key == nullptr) return 0;
    if (!useKey(*key, cipher, mac, ring.cipher(), iv, false)) return -1;
    // Comparing addresses works because both point into keys_. With keys A, B, C, a ticket under C
    // gives 1 and one under A gives 2.
    return key == &ring.newest() ? 1 : 2;
}

}  // namespace

std::shared_ptr<const TicketKeyRing> TicketKeyRing::make(std::vector<TicketKey> keys) {
    // newest() takes the last element, so a ring must hold at least one key.
    if (keys.empty()) return nullptr;
    auto ring = std::make_shared<TicketKeyRing>();
    // The first key's size decides for the whole ring, so the keys must all share it.
    ring->cipher_.reset(EVP_CIPHER_fetch(nullptr, keys.front().secretSize == 16 ? "AES-128-CBC" : "AES-256-CBC", nullptr));
    if (!ring->cipher_) return nullptr;
    ring->keys_ = std::move(keys);
    return ring;
}

const TicketKey* TicketKeyRing::named(const unsigned char* name) const {
    auto key = std::find_if(keys_.begin(), keys_.end(), [name](const TicketKey& k) {
        return std::memcmp(k.name.data(), name, kTicketKeyNameSize) == 0;
    });
    return key == keys_.end() ? nullptr : &*key;
}

Result<std::shared_ptr<const TicketKeyRing>> TicketKeyRingOf(std::string_view text, const std::string& file) {
    Result<std::vector<TicketKey>> keys = ParseTicketKeys(text, file);
    if (!keys) return keys.error();
    std::shared_ptr<const TicketKeyRing> ring = TicketKeyRing::make(std::move(keys).value());
    if (!ring) return MakeError("OpenSSL has no cipher for the session ticket keys");
    return ring;
}

bool UseTicketKeys(SSL_CTX* ctx, const std::shared_ptr<const TicketKeyRing>& ring) {
    // Ex data holds a bare pointer, so the shared_ptr itself lives on the heap. Once stored, the
    // context owns it, and only a failed store deletes it here.
    auto* handle = new RingHandle(ring);
    if (SSL_CTX_set_ex_data(ctx, ringIndex(), handle) != 1) {
        delete handle;
        return false;
    }
    return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &ticketKey) == 1;
}

}  // namespace halvorine
