#pragma once
// Helpers shared by the server operations' source files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account.hpp"
#include "address.hpp"
#include "store.hpp"
#include "transport.hpp"

namespace porvane::client::detail {

// AUTH with the replace flag and tokens the store computes for the account.
std::uint16_t authenticate_with_store(Transport& transport, std::string_view user, const Account& account,
                                      const Store& store);
// The address, dialled at the override when one is given.
Address dialled(const Address& address, const std::optional<std::string>& dial);
// Fails with the sealing error when nothing could ever be sealed to the key.
void check_sealable(const Key& key);

}  // namespace porvane::client::detail
