# Prints the mode of the device whose HID interface has a hidraw node,
# "controller" or "bootloader", and "absent" when there is none. It reads the
# IDs the way the program does: the HID_ID line (bus:vendor:product, 1 to 8
# hex digits each) of the uevent of each /sys/class/hidraw node's parent HID
# device. It opens no device node.
vendor=10462    # 0x28DE
controller=8960 # 0x2300
bootloader=8961 # 0x2301
for node in /sys/class/hidraw/hidraw*; do
  hid_id=$(sed -n 's/^HID_ID=//p' "$node/device/uevent" 2>/dev/null)
  case "$hid_id" in *[!0-9A-Fa-f:]* | "") continue ;; esac
  old_ifs=$IFS
  IFS=:
  # shellcheck disable=SC2086 # split on the colons on purpose
  set -- $hid_id
  IFS=$old_ifs
  [ "$#" -eq 3 ] || continue
  for field in "$@"; do
    [ "${#field}" -ge 1 ] && [ "${#field}" -le 8 ] || continue 2
  done
  [ "$(printf '%d' "0x$2")" -eq "$vendor" ] || continue
  product=$(printf '%d' "0x$3")
  if [ "$product" -eq "$controller" ]; then
    echo controller
    exit 0
  fi
  if [ "$product" -eq "$bootloader" ]; then
    echo bootloader
    exit 0
  fi
done
echo absent
