# Interface target that turns on AddressSanitizer and UBSan when QUORVANE_SANITIZE is set.
add_library(quorvane_sanitizers INTERFACE)
if(QUORVANE_SANITIZE)
  target_compile_options(quorvane_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quorvane_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
