/*
 * Keeps each thread's cancellation token in a thread-local pointer; a CancelScope installs its
 * token and restores the previous one on destruction, so scopes nest.
 */
#include "platform/parallel/cancel.hpp"

namespace zorvik_platform::parallel {

namespace {

// Null outside every scope, where no cancellation request is ever seen.
thread_local const CancelToken* tls_token = nullptr;

}  // namespace

const CancelToken* current_cancel_token() noexcept { return tls_token; }

CancelScope::CancelScope(const CancelToken* token) noexcept : saved_(tls_token) { tls_token = token; }

CancelScope::~CancelScope() { tls_token = saved_; }

}  // namespace zorvik_platform::parallel
