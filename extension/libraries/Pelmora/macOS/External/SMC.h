/*
 * The module's temperature readers of the hardware, exported for hosts as C: one key of the
 * system management controller (SMC) of Intel-based Macs through its "AppleSMC" user client,
 * a two-byte temperature key in degrees Celsius, and every temperature sensor of the HID event
 * system on Apple silicon. C and C++.
 *
 * Rules:
 *  1. An SMC key is four ASCII characters in a 32-bit number, the first in the most significant
 *     byte ("TC0D" is 0x54433044). SMCKeyData_t is the 80-byte call record the user client
 *     takes and gives.
 *  2. SMCCallFunction opens its own connection, opens the user client, makes the one structure
 *     call and closes both again; it returns an IOKit status (0 success, 0xE00002F0 without an
 *     "AppleSMC" service).
 *  3. SMCReadKey reads a key's info, then its bytes: `*size` is the buffer's length on entry and
 *     the bytes delivered on return (at most the key's data size, at most 32); the buffer is
 *     zeroed first. 0xE00002DE for a zero key or a NULL buffer or size; 0xE00002F0 for a key
 *     the controller does not know; 0xE00002C9 for another refusal.
 *  4. SMCGetCPUTemperature reads two bytes of a key as a signed 7.8 fixed-point number without
 *     its sign, (b0 & 0x7F) + b1 / 256; true when the read gave both bytes. The value (0.0 on
 *     failure) is written when `temperature` is not NULL.
 *  5. ReadM1Sensors gives a new immutable dictionary (the caller releases it) from each HID
 *     service's "Product" name to its temperature event's level in degrees Celsius; a later
 *     service of one name replaces an earlier one; empty when nothing can be read.
 *  6. Nothing is logged; no state, no lock; any thread.
 */
#ifndef PELMORA_SMC_H
#define PELMORA_SMC_H

#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "Common/Pelmora.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SMCKeyDataVers_t {
  uint8_t major;
  uint8_t minor;
  uint8_t build;
  uint8_t reserved;
  uint16_t release;
} SMCKeyDataVers_t;

typedef struct SMCKeyDataPLimitData_t {
  uint16_t version;
  uint16_t length;
  uint32_t cpuPLimit;
  uint32_t gpuPLimit;
  uint32_t memPLimit;
} SMCKeyDataPLimitData_t;

typedef struct SMCKeyDataKeyInfo_t {
  uint32_t dataSize;
  uint32_t dataType; /* four characters */
  uint8_t dataAttributes;
} SMCKeyDataKeyInfo_t;

typedef struct SMCKeyData_t {
  uint32_t key;
  SMCKeyDataVers_t vers;
  SMCKeyDataPLimitData_t pLimitData;
  SMCKeyDataKeyInfo_t keyInfo;
  uint8_t result; /* 0 success, 132 key not found */
  uint8_t status;
  uint8_t data8; /* the command: 9 read key info, 5 read bytes */
  uint32_t data32;
  uint8_t bytes[32];
} SMCKeyData_t;

/* The keys the thermal provider tries. */
#define PELMORA_DATA __attribute__((visibility("default")))
PELMORA_DATA extern const uint32_t SMCKeyTCXC;
PELMORA_DATA extern const uint32_t SMCKeyCUS1;
PELMORA_DATA extern const uint32_t SMCKeyTC0D;
PELMORA_DATA extern const uint32_t SMCKeyTC0C;
PELMORA_DATA extern const uint32_t SMCKeyTCAD;

#ifdef __cplusplus
}
#endif

PELMORA_API uint32_t SMCCallFunction(uint32_t index, SMCKeyData_t* input, SMCKeyData_t* output);
PELMORA_API uint32_t SMCReadKey(uint32_t key, uint8_t* buffer, uint32_t* size);
PELMORA_API bool SMCGetCPUTemperature(uint32_t key, double* temperature);
PELMORA_API CFDictionaryRef ReadM1Sensors(void);

#endif /* PELMORA_SMC_H */
