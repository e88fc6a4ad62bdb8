#pragma once
// A credential store over one that keeps only so many bytes in one entry (Windows' Credential
// Manager: 2,560 bytes in a credential's blob): a longer value is kept across several entries of
// it, written, read and deleted as one.
//
// A value that fits is stored in the entry itself, its bytes exactly, as before. A longer one (or
// one that begins as the head below does) is cut into parts: the entry holds the head (a marker
// line, then "{slot} {count} {length} {id}" and a line end, then the first part) and the entries
// whose service is the entry's with ".part-{slot}{n}" after it hold the others (target names
// "{name}.{service}.part-a1" ...), each "{id}", a line end and its part. `id` is new for every
// write; the parts of a write go to the slot ("a" or "b") that the value stored before does not
// use, and the head is written last, so a write that fails leaves the earlier value whole. A read
// checks every part against the head: a part that is missing, of another write, or a length that
// does not add up fails the read (the value is damaged), and never gives a shortened value;
// parts that the head does not name are not read, and are deleted by the next write or delete.

#include <cstddef>
#include <memory>

#include "platform/credential_store.h"

namespace morvik::platform {

// The most entries of the store below that one value takes, its head included.
inline constexpr size_t kMaxCredentialParts = 8;

// The store over `single`, whose entries each keep at most `max_entry_bytes`.
std::unique_ptr<CredentialStore> make_parted_credential_store(
    std::shared_ptr<CredentialStore> single, size_t max_entry_bytes);

}  // namespace morvik::platform
