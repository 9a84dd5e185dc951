# The parts of the Windows program that make no Win32 call. They build on
# every platform so that their tests also run natively.
set(TARNIK_WIN_LOGIC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookpath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wide_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_messages.cpp
)
