#include "credentials/key_pair.h"

#include "process/not_built.h"

namespace halvorine {

Result<TlsCertificate> X509KeyPair(std::string_view, std::string_view, std::string_view) {
    NotBuiltYet("The key pair loader");
}

}  // namespace halvorine
