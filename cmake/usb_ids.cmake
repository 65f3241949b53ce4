# The sensor's USB ids: build settings, four hexadecimal digits each with "0x" before them.
# Everything that names the sensor follows them: the generated header of the sensor layer,
# the udev rule for the device node, the AppStream metadata that announces the hardware,
# and the recorded virtual device that the tests, the
# demo and the deployment test replay with umockdev.
set(ZV_USB_VENDOR_ID "0x5a4e" CACHE STRING "USB vendor id of the sensor maker")
set(ZV_USB_PRODUCT_ID_1 "0x4471" CACHE STRING "USB product id of the sensor (first)")
set(ZV_USB_PRODUCT_ID_2 "0x4486" CACHE STRING "USB product id of the sensor (second)")

# zv_usb_id(SETTING): checks the setting and sets SETTING_HEX (four lower-case digits, as
# udev writes them), SETTING_HEXU (upper case, as in a modalias) and SETTING_LE (its two
# bytes in USB's little-endian order, upper case, as in a recorded descriptor).
function(zv_usb_id setting)
  set(value "${${setting}}")
  if(NOT value MATCHES "^0[xX]([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])$")
    message(FATAL_ERROR "${setting} is \"${value}\": give four hexadecimal digits after 0x (0x5a4e)")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}${CMAKE_MATCH_2}" hex)
  string(TOUPPER "${CMAKE_MATCH_2}${CMAKE_MATCH_1}" le)
  string(TOUPPER "${hex}" hexu)
  set(${setting}_HEX "${hex}" PARENT_SCOPE)
  set(${setting}_HEXU "${hexu}" PARENT_SCOPE)
  set(${setting}_LE "${le}" PARENT_SCOPE)
endfunction()
zv_usb_id(ZV_USB_VENDOR_ID)
zv_usb_id(ZV_USB_PRODUCT_ID_1)
zv_usb_id(ZV_USB_PRODUCT_ID_2)

# The recorded sensor (first product id) for umockdev-run, with its ioctl script beside it.
set(ZV_SENSOR_DATA_DIR ${PROJECT_BINARY_DIR}/sensor-data)
configure_file(${PROJECT_SOURCE_DIR}/tests/sensor/data/sensor.umockdev.in
               ${ZV_SENSOR_DATA_DIR}/sensor.umockdev @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/tests/sensor/data/reply-success.ioctl
               ${ZV_SENSOR_DATA_DIR}/reply-success.ioctl COPYONLY)
