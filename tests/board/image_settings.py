# SPDX-License-Identifier: MIT
"""The card's settings file, leaf-rover.txt, as the card suite writes it
for its two cards and what it checks of each: card A's good lines applied
beside its bad ones, each bad one named; its Wi-Fi network saved root's
alone and its passphrase out of the file; card B's file with no Wi-Fi
lines left as it was. image_board.py calls these."""

import base64
import hashlib
import re

import key_rows

# The settings file's names, each documented in the file and in leaf-rover(7).
SETTINGS = ("hostname", "wifi_ssid", "wifi_passphrase", "wifi_country", "ssh", "ssh_key")
SSID, PASSPHRASE = 'Leaf "Rover" net', "correct horse battery staple"
WPA = "/etc/wpa_supplicant/wpa_supplicant-wlan0.conf"
# Card A: every setting, then lines the board cannot use, each with the
# words its message must hold.
BAD = [("colour=green", "no setting"), ("ssh=maybe", "on or off"), ("wifi_country=Britain", "two letters"),
       ("just some words", "not name=value"), ("ssh_key=ssh-ed25519 AAAAnotakey", "not an SSH public key"),
       ("hostname=car_a!", "not a name")]


def settings_a(public):
    return "\n".join(["# card A", "hostname=car-a", f"wifi_ssid={SSID}", f"wifi_passphrase={PASSPHRASE}",
                      "wifi_country=gb", "ssh=on", f"ssh_key={public}"] + [line for line, _ in BAD]) + "\n"


def settings_b(public):
    # No Wi-Fi lines, none bad; written as a Windows editor writes.
    return "\r\n".join(["hostname=car-b", "ssh=on", f"ssh_key={public}", ""])


def check_a(report, card, text):
    """Good lines applied, each bad one said on the console and in the
    journal, the passphrase saved root's alone and out of the FAT file."""
    lines = text.splitlines()
    problems = []
    _, journal = card.run("journalctl -b -o cat -u leaf-rover-settings.service")
    for line, words in BAD:
        n = lines.index(line) + 1
        for where, said in (("console", card.text), ("journal", journal)):
            if not re.search(rf"leaf-rover\.txt: line {n}\b[^\n]*{re.escape(words)}", said):
                problems.append(f"line {n} ({line!r}): no {words!r} on the {where}")
    report.check(f"card A: each of the {len(BAD)} bad lines is named, by its number and what is wrong, on the "
                 "console and in the journal", problems)

    _, host = card.run("hostname; cat /etc/hostname; grep -c '^127.0.1.1[[:space:]]car-a$' /etc/hosts")
    _, ssh = card.run("systemctl is-enabled ssh.service; systemctl is-active ssh.service")
    problems = [] if host.split() == ["car-a", "car-a", "1"] else [f"hostname: {host}"]
    if ssh.split() != ["enabled", "active"]:
        problems.append(f"ssh: {ssh}")
    report.check("card A: the good lines applied beside the bad: the name, SSH on with the key given "
                 "(this suite logs in with it)", problems)

    psk = hashlib.pbkdf2_hmac("sha1", PASSPHRASE.encode(), SSID.encode(), 4096, 32).hex()
    _, mode = card.run(f"stat -c %U:%G:%a {WPA}")
    _, profile = card.run(f"cat {WPA}")
    _, fat = card.run("cat /boot/firmware/leaf-rover.txt; stat -c %a /boot/firmware/leaf-rover.txt")
    _, logged = card.run(f"journalctl -b --no-pager | {key_rows.count_of(PASSPHRASE)}")
    problems = [] if mode.strip() == "root:root:600" else [f"{WPA}: {mode}"]
    for want in (f"ssid={SSID.encode().hex()}", f"psk={psk}", "country=GB"):
        if want not in profile.split():
            problems.append(f"the profile lacks {want}: {profile}")
    if PASSPHRASE in profile or PASSPHRASE in fat or PASSPHRASE in card.text:
        problems.append("the passphrase is still in plain text (profile, FAT file or console)")
    if f"wifi_ssid={SSID}" not in fat.splitlines():
        problems.append("the rest of the FAT file was not kept")
    if logged.strip() != "0":
        problems.append(f"the passphrase is in the journal ({logged.strip()} lines)")
    report.check("card A: the Wi-Fi network written for wpa_supplicant (root's alone, 0600, the passphrase as "
                 "its PSK), the passphrase taken out of leaf-rover.txt, never shown or logged", problems)


def check_b(report, card, text):
    _, fat = card.run("base64 -w0 /boot/firmware/leaf-rover.txt")
    _, profile = card.run(f"ls {WPA} 2>&1; journalctl -b -o cat -u leaf-rover-settings.service")
    problems = [] if base64.b64decode(fat) == text.encode() else [f"the FAT file became {base64.b64decode(fat)!r}"]
    if "No such file" not in profile or "left out" in profile:
        problems.append(profile)
    report.check("card B, no Wi-Fi lines (and Windows line ends): no Wi-Fi profile, nothing said, the file left "
                 "as it was", problems)
