# Build-time constants of the application. The repository carries development
# values; a release build passes its own with -D on the cmake command line.
# They end up in one generated header, build_settings.h, and nowhere else.

set(VOCALET_BUNDLE_ID "com.vocalet.app" CACHE STRING "Application identifier")
set(VOCALET_CONTENT_SERVER "" CACHE STRING "Base address of the content server (model manifest, update feeds)")
set(VOCALET_API_SERVER "" CACHE STRING "Base address of the API server (heartbeat)")
set(VOCALET_CRASH_REPORT_ADDRESS "" CACHE STRING "Project address of the crash-report service; empty turns it off")
set(VOCALET_ANALYTICS_KEY "" CACHE STRING "Project key of the analytics service; empty turns it off")
set(VOCALET_ANALYTICS_HOST "" CACHE STRING "Host of the analytics service")
# 64 characters, used as their UTF-8 bytes.
set(VOCALET_ASSET_KEY_MATERIAL "d3v0000000000000000000000000000000000000000000000000000000000dev"
    CACHE STRING "Key material of encrypted assets (64 characters)")
# 32 bytes each, given as 64 hexadecimal digits.
set(VOCALET_ASSET_MODEL_SALT "6465762d6d6f64656c2d73616c742d3030303030303030303030303030303030"
    CACHE STRING "Salt of the model purpose of encrypted assets (32 bytes as hex)")
set(VOCALET_ASSET_CONFIG_SALT "6465762d636f6e6669672d73616c742d30303030303030303030303030303030"
    CACHE STRING "Salt of the config purpose of encrypted assets (32 bytes as hex)")
# 20 ASCII characters.
set(VOCALET_SECURE_STATE_SALT "dev-secure-state-slt" CACHE STRING "Salt of the secure state file (20 ASCII characters)")
# Public API hosts of the cloud chat-completion providers (scheme and host, no path).
set(VOCALET_CLOUD_HOST_CEREBRAS "https://api.cerebras.ai" CACHE STRING "API host of Cerebras")
set(VOCALET_CLOUD_HOST_GROQ "https://api.groq.com" CACHE STRING "API host of Groq")
set(VOCALET_CLOUD_HOST_OPENROUTER "https://openrouter.ai" CACHE STRING "API host of OpenRouter")
set(VOCALET_CLOUD_HOST_OPENAI "https://api.openai.com" CACHE STRING "API host of OpenAI")
# The product's web address, sent to OpenRouter as "HTTP-Referer".
set(VOCALET_OPENROUTER_REFERER "https://vocalet.app" CACHE STRING "Referer sent to OpenRouter (the product's web address)")
# The providers' web pages where a user creates an API key (linked from the Cloud AI page).
set(VOCALET_KEY_PAGE_CEREBRAS "https://cloud.cerebras.ai/platform" CACHE STRING "API-key page of Cerebras")
set(VOCALET_KEY_PAGE_GROQ "https://console.groq.com/keys" CACHE STRING "API-key page of Groq")
set(VOCALET_KEY_PAGE_OPENROUTER "https://openrouter.ai/keys" CACHE STRING "API-key page of OpenRouter")
set(VOCALET_KEY_PAGE_OPENAI "https://platform.openai.com/api-keys" CACHE STRING "API-key page of OpenAI")
# Ed25519 public key of the model manifest, 32 bytes as base64. Empty: no manifest is trusted.
set(VOCALET_MANIFEST_PUBLIC_KEY "" CACHE STRING "Verification key of the model manifest (base64, 32 bytes)")

string(LENGTH "${VOCALET_ASSET_KEY_MATERIAL}" _len)
if(NOT _len EQUAL 64)
  message(FATAL_ERROR "VOCALET_ASSET_KEY_MATERIAL must have 64 characters")
endif()
foreach(_salt VOCALET_ASSET_MODEL_SALT VOCALET_ASSET_CONFIG_SALT)
  if(NOT "${${_salt}}" MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${_salt} must be hexadecimal")
  endif()
  string(LENGTH "${${_salt}}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "${_salt} must be 32 bytes (64 hex digits)")
  endif()
endforeach()
string(LENGTH "${VOCALET_SECURE_STATE_SALT}" _len)
if(NOT _len EQUAL 20)
  message(FATAL_ERROR "VOCALET_SECURE_STATE_SALT must have 20 characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
