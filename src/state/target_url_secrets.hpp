// Whether a stored target's url keeps a secret, and how it is masked where
// it is shown: the part of the credential rule that needs no key store.
#pragma once

#include <string_view>

#include "base/url_credentials.hpp"
#include "state/model.hpp"

namespace orvex {

// The key field's key as it may stand in a url: without the white space
// around it and the "/" before it.
std::string_view bare_key(std::string_view key);

// Whether the url of `target` is kept protected: it carries a credential
// (its user-info, a stream name after the application, a query value: any
// of them may be a key, the one in the key field or an earlier one), the
// key field's key stands anywhere in it, or it stood protected before and
// may still hold an earlier key there (RtmpTarget::url_kept_protected).
bool keeps_a_secret(const RtmpTarget& target);

// How the url of `target` is masked wherever it is shown: its credentials
// by the rule, and besides them each part the rule leaves readable that
// holds a secret it keeps: the key field's key, or an earlier key
// (RtmpTarget::url_parts_kept_secret), in its path after the host or in its
// host's name. A url kept protected though the rule finds no credential and
// no part is known to hold the secret (a url loaded from the state file that
// holds an earlier key) has its whole path masked, as the key most often
// stands there as the application; its host stays readable. Else by the
// rule alone.
UrlMask url_mask_of(const RtmpTarget& target);

}  // namespace orvex
