# Build-time settings. Every value lands in BuildConfig.h; nothing here is read
# at run time from the environment or a file.

set(NORVALITH_VERSION "v1.2.8" CACHE STRING "Build version")
set(NORVALITH_ENDPOINT_MODE "dev" CACHE STRING "Endpoint mode: dev, staging, pre or prod")
set_property(CACHE NORVALITH_ENDPOINT_MODE PROPERTY STRINGS dev staging pre prod)

# Test set: the local sandbox.
set(NORVALITH_TEST_RELAY_URL "http://127.0.0.1:18080" CACHE STRING "Test set: relay base URL")
set(NORVALITH_TEST_MART_URL "http://127.0.0.1:18080" CACHE STRING "Test set: marketplace base URL")
set(NORVALITH_TEST_QR_APPLY_URL "http://127.0.0.1:18080/pages/apply/agentvc" CACHE STRING "Test set: QR apply page URL")
set(NORVALITH_TEST_QR_REVOKE_URL "http://127.0.0.1:18080/pages/revoke/agentvc" CACHE STRING "Test set: QR revoke page URL")

# Production set: deployment values, no usable default.
set(NORVALITH_PROD_RELAY_URL "" CACHE STRING "Production set: relay base URL (https, no port)")
set(NORVALITH_PROD_MART_URL "" CACHE STRING "Production set: marketplace base URL (https, no port)")
set(NORVALITH_PROD_QR_APPLY_URL "" CACHE STRING "Production set: QR apply page URL")
set(NORVALITH_PROD_QR_REVOKE_URL "" CACHE STRING "Production set: QR revoke page URL")

set(NORVALITH_RELEASE_URL "http://127.0.0.1:18080/api/version/latest" CACHE STRING "Release server latest-version URL")

# Semicolon-separated list of DID=public-key-text pairs.
set(NORVALITH_TRUSTED_ISSUERS "" CACHE STRING "Trusted issuers: DID=04... pairs separated by ';'")

# Key-wrapping label of the private-key file: 45 characters of a-z, 0-9, '.', '-'.
set(NORVALITH_KEY_LABEL "norvalith.dev-sandbox.key-wrapping.label-0001" CACHE STRING "Key-wrapping label (45 chars)")

set(_valid_modes dev staging pre prod)
if(NOT NORVALITH_ENDPOINT_MODE IN_LIST _valid_modes)
  message(FATAL_ERROR "endpoints: unknown mode ${NORVALITH_ENDPOINT_MODE} (valid: dev, staging, pre, prod)")
endif()

if(NORVALITH_ENDPOINT_MODE STREQUAL "pre" OR NORVALITH_ENDPOINT_MODE STREQUAL "prod")
  foreach(_v NORVALITH_PROD_RELAY_URL NORVALITH_PROD_MART_URL NORVALITH_PROD_QR_APPLY_URL
             NORVALITH_PROD_QR_REVOKE_URL NORVALITH_TRUSTED_ISSUERS)
    if("${${_v}}" STREQUAL "")
      message(FATAL_ERROR "${_v} must be set for endpoint mode ${NORVALITH_ENDPOINT_MODE} (see README: release build)")
    endif()
  endforeach()
  foreach(_v NORVALITH_PROD_RELAY_URL NORVALITH_PROD_MART_URL NORVALITH_PROD_QR_APPLY_URL NORVALITH_PROD_QR_REVOKE_URL)
    if(NOT "${${_v}}" MATCHES "^https://")
      message(FATAL_ERROR "${_v} must be an https URL, got '${${_v}}'")
    endif()
  endforeach()
  if(NORVALITH_RELEASE_URL MATCHES "^http://127\\.0\\.0\\.1")
    message(FATAL_ERROR "NORVALITH_RELEASE_URL must be set for endpoint mode ${NORVALITH_ENDPOINT_MODE}")
  endif()
endif()

foreach(_pair ${NORVALITH_TRUSTED_ISSUERS})
  if(NOT _pair MATCHES "^did:[a-z0-9]+:[^=\"\\]+=[0-9a-fA-F]+$")
    message(FATAL_ERROR "NORVALITH_TRUSTED_ISSUERS: malformed entry '${_pair}' (want did:method:id=04...)")
  endif()
endforeach()

string(LENGTH "${NORVALITH_KEY_LABEL}" _label_len)
if(NOT _label_len EQUAL 45 OR NOT NORVALITH_KEY_LABEL MATCHES "^[a-z0-9.-]+$")
  message(FATAL_ERROR "NORVALITH_KEY_LABEL must be 45 characters of a-z, 0-9, '.' and '-' (got ${_label_len})")
endif()

# The issuer list as a C++ initialiser: {"did","key"},...
set(NORVALITH_TRUSTED_ISSUERS_INIT "")
foreach(_pair ${NORVALITH_TRUSTED_ISSUERS})
  string(FIND "${_pair}" "=" _eq REVERSE)
  string(SUBSTRING "${_pair}" 0 ${_eq} _did)
  math(EXPR _k "${_eq} + 1")
  string(SUBSTRING "${_pair}" ${_k} -1 _key)
  string(APPEND NORVALITH_TRUSTED_ISSUERS_INIT "{\"${_did}\", \"${_key}\"}, ")
endforeach()
