// The Security stand-in: the machine's key store and code-signature checks,
// with the platform's names for the part of the framework this system calls.
#pragma once

#include <Security/SecBase.h>
#include <Security/SecCode.h>
#include <Security/SecItem.h>
#include <Security/SecKey.h>
