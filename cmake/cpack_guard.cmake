# Read by cpack before it packages anything (see install.cmake).
if(CPACK_KP_WEBDRIVER)
  message(FATAL_ERROR
    "This build has KP_WEBDRIVER=ON, which is for tests only; "
    "package a build configured with -DKP_WEBDRIVER=OFF (tools/package.sh does).")
endif()
