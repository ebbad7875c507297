# SPDX-License-Identifier: MIT
"""The connections and the seat: who is turned away and told, the flood
limit, the full table of pages and what each hears, the seat kept by a
second press."""

import time

from pilot.fixture import Pilot, drive, own_pilot


def turned_away_quietly(p):
    """Out of descriptors, two connections one after the other are each
    turned away at once: no pause, nothing said of it."""
    room = [p.watch() for _ in range(5)]
    p.descriptors_left(0, room)
    # Until one is turned away (under an emulator its own descriptors come
    # and go), then two more, one after the other.
    for _ in range(5):
        n = p.connect()
        if n.wait(r"seat .*|error busy") == "error busy":
            n.close()
            break
        room.append(n)
    for _ in range(2):
        n = p.connect()
        n.wait(r"seat .*|error busy")
        n.close()
    assert p.stop() == 0, p.stderr
    assert "cannot accept" not in p.stderr, p.stderr
    return room


def flood_at_fifty(p):
    """50 lines within a second are no flood; 51 are."""
    c = drive(p)
    time.sleep(1.1)
    c.send("alive\n" * 50)
    # Said 2.5 s after the press: the connection lived on, and the 50 are
    # all more than a second old.
    c.wait("seat lost")
    assert "error flood" not in c.lines, c.lines
    c.send("alive\n" * 51)
    c.wait("error flood")
    assert c.closed(), "the flooding connection is closed"
    return []


def delete_refused(p):
    """DEL in a line is a control byte, not a letter."""
    w = p.watch()
    c = drive(p)
    c.send("rover_a\x7fstern\n")
    c.wait("error control-byte")
    w.wait("car rover_halt bad-input")
    return [w]


@own_pilot
def pressed_again_keeps_seat(bin_dir, emulator):
    """The holder lets go and presses again before the seat frees (--seat
    500), then holds the motion for twice that: the seat stays, the motion
    is not halted, until it lets go again."""
    with Pilot(bin_dir, emulator, ["--seat", "500"]) as p:
        c = drive(p)
        c.send("rover_halt\n")
        c.wait("seat frees 500")
        c.wait("car rover_halt asked")
        c.send("rover_ahead\n")
        c.wait("seat yours")
        c.wait("car rover_ahead asked")
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            c.send("alive\n")
            time.sleep(0.1)
        c.send("rover_halt\n")
        c.wait("seat frees 500")
        c.wait("seat lost")
        held = c.lines[:c.seen]
        assert held.count("seat lost") == 1 and "car rover_halt silence" not in held, held
        assert p.runs() == ["halt", "ahead", "halt", "ahead", "halt"], p.runs()
        c.close()
        assert p.stop() == 0, p.stderr


def flood_across_a_second(p):
    """99 lines within 0.1 s, split across where a fixed one-second window
    would turn over: a flood."""
    c = drive(p)
    time.sleep(1.1)
    c.send("alive\n")
    time.sleep(0.95)
    c.send("alive\n" * 49)
    time.sleep(0.1)
    c.send("alive\n" * 49)
    c.wait("car rover_halt silence")
    c.wait("error flood")
    assert c.closed(), "the flooding connection is closed"
    p.runs_until(lambda r: len(r) == 4)
    assert p.runs() == ["halt", "ahead", "halt", "halt"], p.runs()
    return []


TABLE = 64  # the connections the pilot holds


def counts(c):
    """The numbers c was told as "watching N", each only when it changed."""
    told = [int(line.split()[1]) for line in c.lines if line.startswith("watching ")]
    assert all(a != b for a, b in zip(told, told[1:])), f"told the same number twice running: {told}"
    return told


@own_pilot
def every_slot_taken(bin_dir, emulator):
    """64 connections open, one driving: none dropped, all hear the car
    move and "watching 64", and the 64th's Stop halts. A 65th is turned
    away, told "error busy" and nothing else, and its Stop, its first line,
    still halts; a turned-away one's motion runs nothing, and one that says
    nothing is closed all the same."""
    # No silence halt: every halt here is one a page asked for.
    with Pilot(bin_dir, emulator, ["--silence", "60000"]) as p:
        c = drive(p)
        pages = [c] + [p.watch() for _ in range(TABLE - 1)]
        for page in pages:
            page.wait(f"watching {TABLE}")
        c.send("rover_astern\n")
        for page in pages:
            page.wait("car rover_astern asked")
        pages[-1].send("rover_halt\n")
        for page in pages:
            page.wait("car rover_halt viewer")
        c.send("rover_ahead\n")
        for page in pages:
            page.wait("car rover_ahead asked")
        late = p.connect()
        late.wait("error busy")
        late.send("rover_halt\n")
        assert late.closed(), "the page turned away is closed once it has spoken"
        assert late.lines == ["error busy"], late.lines
        for page in pages:
            page.wait("car rover_halt viewer")
        mover, mute = p.connect(), p.connect()
        mover.wait("error busy")
        mute.wait("error busy")
        mover.send("rover_sunwise\n")
        assert mover.closed() and mute.closed(), "turned-away pages are closed"
        c.send("rover_astern\n")
        for page in pages:
            page.wait("car rover_astern asked")
        assert p.runs() == ["halt", "ahead", "astern", "halt", "ahead", "halt", "astern"], p.runs()
        for page in pages:
            assert "error busy" not in page.lines, page.lines
            assert counts(page)[-1] == TABLE, page.lines
        # Never more than the table, whatever came and went at once.
        assert max(counts(c)) == TABLE, c.lines
        for page in pages:
            page.close()
        assert p.stop() == 0, p.stderr


def watching_count(p):
    """"watching N" on connecting, after the seat and car lines, and to
    every connection whenever the number open changes, itself counted."""
    def greeted(n):
        c = p.connect()
        c.wait(f"watching {n}")
        # The car line may be "car none", the start's halt told later; the
        # connection the pilot's start was seen with may still be counted.
        assert c.lines[0] == "seat free" and c.lines[1].startswith("car ") and counts(c), c.lines
        assert not any(line.startswith("watching ") for line in c.lines[:2]), c.lines
        return c
    a = greeted(1)
    b = greeted(2)
    a.wait("watching 2")
    b.send("rover_ahead\n")
    b.wait("car rover_ahead asked")
    more = [p.watch() for _ in range(3)]
    for m in more:
        m.wait("watching 5")
    a.wait("watching 5")
    for m in more:
        m.close()
    b.close()
    # Told in the turn they went, before the halt their holder's going
    # started has run.
    a.wait("watching 1")
    a.wait("car rover_halt closed")
    assert counts(a)[-1] == 1 and max(counts(a)) == 5, a.lines
    return [a]
