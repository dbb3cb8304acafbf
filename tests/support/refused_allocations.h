// Allocations made to fail, for the tests and the fuzzer: a program that
// links kvadrakart_refused_allocations has operator new and its kin
// replaced, so that from a chosen allocation on every C++ allocation fails
// (operator new throws std::bad_alloc, its nothrow forms give null), on
// every thread, until the refusal is lifted.
#pragma once

// Allocations from now on: `left` more succeed, then every one fails;
// a negative number lifts the refusal.
void refuse_allocations_after(long left);
