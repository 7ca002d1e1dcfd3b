# Values fixed into the build. Each may be set empty for another build; the
# runtime configuration skips empty ones.
set(VELMORA_EMBEDDED_ENVIRONMENT "production" CACHE STRING "Environment fixed in the build")
set(VELMORA_EMBEDDED_API_BASE_URL "https://api.velmora.app" CACHE STRING "The service's API base URL")
set(VELMORA_EMBEDDED_WS_BASE_URL "wss://api.velmora.app/ws" CACHE STRING "The service's realtime WebSocket URL")
set(VELMORA_EMBEDDED_MEDIA_BASE_URL "https://api.velmora.app" CACHE STRING "The service's media base URL")
set(VELMORA_EMBEDDED_LIVEKIT_URL "wss://rtc.velmora.app" CACHE STRING "The service's real-time media host")
set(VELMORA_EMBEDDED_PUBLIC_ORIGIN "https://velmora.app" CACHE STRING "Origin of the service's web application")
# The production service's update manifest: the feed of installed programs and
# of the production environment even where a build leaves its own feed empty.
set(VELMORA_PRODUCTION_MANIFEST_URL "https://download.velmora.app/desktop/windows/manifest.json" CACHE STRING "Production update manifest URL")
set(VELMORA_EMBEDDED_UPDATER_FEED_URL "${VELMORA_PRODUCTION_MANIFEST_URL}" CACHE STRING "Update manifest URL")
# The site key: the vendor's 5-character prefix and 48 letters and digits.
set(VELMORA_DEFAULT_SMARTCAPTCHA_SITE_KEY "ysc1_Vl7mQz2rK9pXa4TbN8cW3eYd6Hf1Jg5Ls0Uo2Ri8Pk4Mn7Qe")
# A build folder configured before the key had its full length keeps the short
# one in its cache; replace that one, never a key someone set on purpose.
if("$CACHE{VELMORA_EMBEDDED_SMARTCAPTCHA_SITE_KEY}" STREQUAL "ysc1_Vl7mQz2rK9pXa4TbN8cW3eYd6Hf1Jg5Ls0Uo2Ri8Pk4Mn7")
  unset(VELMORA_EMBEDDED_SMARTCAPTCHA_SITE_KEY CACHE)
endif()
set(VELMORA_EMBEDDED_SMARTCAPTCHA_SITE_KEY "${VELMORA_DEFAULT_SMARTCAPTCHA_SITE_KEY}" CACHE STRING "Captcha site key")
set(VELMORA_EMBEDDED_SMARTCAPTCHA_SCRIPT_URL "https://smartcaptcha.yandexcloud.net/captcha.js?render=onload" CACHE STRING "Captcha script URL")
set(VELMORA_EMBEDDED_LIVEKIT_CUSTOM_ICE "1" CACHE STRING "Custom ICE servers for LiveKit")
set(VELMORA_EMBEDDED_APP_VERSION "1.0.3" CACHE STRING "Program version")
set(VELMORA_EMBEDDED_APP_COMMIT "production" CACHE STRING "Commit label")
set(VELMORA_EMBEDDED_APP_BUILD_TIME "" CACHE STRING "Build time label")
# The source tree the program was built from (where development .env files live).
set(VELMORA_SOURCE_TREE "${CMAKE_SOURCE_DIR}" CACHE STRING "Source tree recorded in the build")

if(VELMORA_DEVELOPER_BUILD)
  set(VELMORA_DEVELOPER_BUILD_VALUE 1)
else()
  set(VELMORA_DEVELOPER_BUILD_VALUE 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.h.in ${CMAKE_BINARY_DIR}/generated/build_values.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
