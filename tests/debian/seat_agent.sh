#!/bin/sh
# The login shell of the user at the seat (getty's autologin on tty1): runs,
# inside that seat session, each command the test host leaves in /tmp/seat as
# NAME.cmd, each in the background, with its output in NAME.out and NAME.err
# and its exit status, once it has ended, in NAME.status.
mkdir -p /tmp/seat
chmod 755 /tmp/seat
touch /tmp/seat/ready
while :; do
  for command in /tmp/seat/*.cmd; do
    [ -f "$command" ] || continue
    name=${command%.cmd}
    mv "$command" "$name.running"
    (sh "$name.running" > "$name.out" 2> "$name.err" < /dev/null; echo $? > "$name.status") &
  done
  sleep 0.2
done
