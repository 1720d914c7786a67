#!/usr/bin/env python3
"""Fills a migrated session database with survey data for bench/sessions.sh.

Usage: sessions_gen.py <session.db> <sessions> <tests> <target tests>

Every session gets one plan (a small image), two sequences and five locations per sequence.
The first sequence of the session in the middle of the activity order (the "target") holds
<target tests> tests; the other tests are spread over the remaining sequences. Each test stores
a realistic measurement record as JSON text and reaches one or two locations. Prints the target
session and sequence identifiers.
"""
import json
import random
import sqlite3
import sys
import uuid

path, n_sessions, n_tests, n_target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(42)
base_ms = 1_700_000_000_000


def new_id():
    return str(uuid.UUID(int=rnd.getrandbits(128), version=4))


def wifi_reading(ts):
    return {"ts": ts, "state": "ok", "tx": round(rnd.uniform(100, 866), 1),
            "rx": round(rnd.uniform(100, 866), 1), "interface": "wlan0",
            "txMCS": rnd.randint(0, 11), "rxMCS": rnd.randint(0, 11), "rssi": rnd.randint(-80, -40),
            "mac": "a4:2b:b0:%02x:%02x:%02x" % (rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(0, 255)),
            "freq": 5180, "channel": 36, "width": 80, "ssid": "survey-lab",
            "txInfo": "866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2",
            "rxInfo": "780.0 MBit/s VHT-MCS 8 80MHz short GI VHT-NSS 2"}


def l4(start, udp):
    return {"start": start, "end": start + 10_000,
            "data": {"bytes": rnd.randint(10**7, 10**9), "bps": rnd.uniform(1e7, 9e8),
                     "jitterMs": rnd.uniform(0, 5) if udp else 0, "lostPct": rnd.uniform(0, 2) if udp else 0,
                     "bdwPct": rnd.uniform(50, 100), "mbps": rnd.uniform(10, 900)},
            "message": "", "success": True, "ip": "10.0.0.2", "port": 5201, "udp": udp}


def test_data(started):
    readings = [wifi_reading(started + i * 1000) for i in range(8)]
    rssi = [r["rssi"] for r in readings]
    return {"iface": "wlan0", "receiver": False, "moving": False, "dynamicEP": True, "dynamicEPMsg": "",
            "result": {
                "wifiLinkData": readings, "wifiErrorCount": 0,
                "wifiResult": {"ssid": "survey-lab", "firstAP": readings[0]["mac"], "multiAP": False,
                               "rssiAvg": sum(rssi) / len(rssi), "rssiMin": min(rssi), "rssiMax": max(rssi),
                               "rxAvg": 600.5, "rxMin": 400.0, "rxMax": 780.0, "txAvg": 700.2, "txMin": 520.0,
                               "txMax": 866.7, "txRange": [520.0, 866.7], "rxRange": [400.0, 780.0]},
                "l3Result": {"start": started, "end": started + 10_000,
                             "data": {"avg": rnd.uniform(1, 30), "min": 0.8, "max": rnd.uniform(30, 90),
                                      "mdev": 2.1, "rec": 10, "sent": 10, "lostPct": 0, "time": 9012,
                                      "jitter": rnd.uniform(0, 5)},
                             "message": "", "success": True, "ip": "10.0.0.2"},
                "l4TcpResult": l4(started, False), "l4UdpResult": l4(started + 10_000, True),
                "started": started, "finished": started + 21_000},
            "parameters": {"l4Udp": True, "l4UdpSec": 10, "l4UdpMb": 100, "l4Tcp": True, "l4TcpSec": 10,
                           "l4TcpMb": 0, "l3": True, "l3Sec": 10, "l3Seq": False, "l4dscp": "", "l3tos": ""}}


db = sqlite3.connect(path)
db.execute("PRAGMA synchronous = OFF")
image = "iVBORw0KGgo" + "A" * 2000
sessions, sequences, locations = [], [], []  # rows
seq_locs = {}  # sequence id -> location ids
for s in range(n_sessions):
    sid = new_id()
    active = base_ms + s * 60_000
    sessions.append((sid, active, "Site %d" % s, "floor survey", active, "report %d" % s))
    pid = new_id()
    db.execute("INSERT INTO session_plans (id, updated, name, base64, session_id) VALUES (?,?,?,?,?)",
               (pid, active, "Level %d" % s, image, sid))
    for q in range(2):
        qid = new_id()
        sequences.append((qid, active + q, "walk %d" % q, "", sid))
        seq_locs[qid] = []
        for i in range(5):
            lid = new_id()
            locations.append((lid, active, rnd.randint(0, 1000), rnd.randint(0, 800), pid, qid, sid))
            seq_locs[qid].append(lid)
db.executemany("INSERT INTO sessions (id, updated, name, notes, active_at, report) VALUES (?,?,?,?,?,?)",
               sessions)
db.executemany("INSERT INTO session_sequences (id, updated, name, notes, session_id) VALUES (?,?,?,?,?)",
               sequences)
db.executemany("INSERT INTO session_locations (id, updated, x, y, session_plan_id, session_sequence_id, "
               "session_id) VALUES (?,?,?,?,?,?,?)", locations)

# The target: the session at offset n/2 of the list ordered by activity, newest first.
target_session = sessions[n_sessions - 1 - n_sessions // 2][0]
target_seq = next(q for q in sequences if q[4] == target_session)[0]
owner = {q[0]: q[4] for q in sequences}
others = [q[0] for q in sequences if q[0] != target_seq]
for t in range(n_tests):
    qid = target_seq if t < n_target else others[t % len(others)]
    tid = new_id()
    started = base_ms + t * 30_000
    db.execute("INSERT INTO session_tests (id, updated, session_id, started, session_sequence_id, source, "
               "note, suppress) VALUES (?,?,?,?,?,?,?,?)",
               (tid, started, owner[qid], started, qid, json.dumps(test_data(started)), "",
                1 if t % 50 == 0 else 0))
    for k in range(1 + t % 2):
        db.execute("INSERT INTO test_locations (id, updated, location_id, reached, session_test_id) "
                   "VALUES (?,?,?,?,?)", (new_id(), started, rnd.choice(seq_locs[qid]), started + k, tid))
db.commit()
db.close()
print(target_session, target_seq)
