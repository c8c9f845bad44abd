#!/usr/bin/env python3
"""The Python package keldro against ObsPy's own readers.

Usage: python_test.py SOURCE-FOLDER BUILD-FOLDER VERSION [unittest options]

The package is imported from BUILD-FOLDER/python, ObsPy as
tests/support/obspy_path.py finds it; without ObsPy every test is skipped
(status 77) with a message saying how to get it. The programs come from
BUILD-FOLDER. Compared:
  - keldro.read of recordings with obspy.read of the CSS files keldro
    writes from them (every sample less 32767, every time and rate), and of
    keldro-batch's with a station table (calib, calper, station names);
  - obspy.read without format (the RUVA plugin), and of a glob of many;
  - headonly: the same stats, no data; the block headers in stats.ruva;
  - refused and unreadable recordings: the converter's own messages;
  - four threads reading at once, and the interpreter running meanwhile;
  - keldro.Client with ObsPy's SDS client on the same campaign's
    export-sds: windows across midnight, a gap and an overlap, bulk
    requests, availability, stations; nothing written.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = BUILD = VERSION = OBSPY = None  # set by main()


def tool(name):
    return os.path.join(BUILD, name)


def run(*args, status=0, cwd=None):
    r = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, cwd=cwd)
    if r.returncode != status:
        raise AssertionError("%s: status %d, not %d\n%s%s" % (" ".join(map(str, args)), r.returncode, status,
                                                             r.stdout, r.stderr))
    return r.stdout


def ruvagen(path, *options):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run(tool("ruvagen"), path, "--preset", "sample", *options)
    return path


class Temp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="keldro-python-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


def css_of(recording, folder):
    """obspy.read of the CSS files `keldro RECORDING FOLDER` writes."""
    import obspy
    os.makedirs(folder, exist_ok=True)
    run(tool("keldro"), recording, folder)
    stem = os.path.splitext(os.path.basename(recording))[0]
    return obspy.read(os.path.join(folder, stem + ".wfdisk"), format="CSS")


class Read(Temp):
    def recordings(self):
        return [os.path.join(SOURCE, "tests/data/reference.rvd"),
                ruvagen(self.path("src/x/ramp.rvd"), "--wave", "ramp", "--blocks", "40", "--station", "KTVLONG",
                        "--start", "2026-03-01T23:59:30"),
                ruvagen(self.path("src/y/tlim.rvd"), "--blocks", "12", "--tlim", "-10")]

    def assertSameTraces(self, mine, theirs, offset, data=True):
        self.assertEqual([t.id for t in mine], [t.id for t in theirs])
        for a, b in zip(mine, theirs):
            self.assertEqual(a.stats.starttime, b.stats.starttime, a.id)
            self.assertEqual(a.stats.sampling_rate, b.stats.sampling_rate, a.id)
            self.assertEqual(a.stats.npts, b.stats.npts, a.id)
            if data:
                self.assertEqual(a.data.dtype.name, "int32", a.id)
                self.assertTrue((a.data.astype("int64") == b.data.astype("int64") - offset).all(), a.id)

    def test_read_equals_obspy_reading_the_css_files(self):
        import keldro
        for rec in self.recordings():
            with self.subTest(rec=os.path.basename(rec)):
                css = css_of(rec, self.path("css", os.path.basename(rec)))
                st = keldro.read(rec)
                self.assertSameTraces(st, css, 32767)
                for tr in st:
                    self.assertEqual(tr.stats.network, "")

    def test_obspy_read_detects_ruva_without_format(self):
        import keldro
        import obspy
        recs = self.recordings()
        for rec in recs:
            with self.subTest(rec=os.path.basename(rec)):
                self.assertSameTraces(obspy.read(rec), keldro.read(rec), 0)
        # A recording named otherwise is found by its content.
        shutil.copy(recs[1], self.path("src/x/ramp.data"))
        self.assertSameTraces(obspy.read(self.path("src/x/ramp.data")), keldro.read(recs[1]), 0)
        many = obspy.read(self.path("src/**/*.rvd"))
        self.assertEqual(len(many), sum(len(keldro.read(r)) for r in recs[1:]))

    def test_headonly_gives_the_stats_without_data(self):
        import keldro
        import obspy
        rec = self.recordings()[1]
        full = keldro.read(rec)
        for head in (keldro.read(rec, headonly=True), obspy.read(rec, headonly=True)):
            self.assertSameTraces(head, full, 0, data=False)
            for a, b in zip(head, full):
                self.assertEqual(len(a.data), 0)
                self.assertEqual(a.stats.ruva, b.stats.ruva)

    def test_block_headers_in_stats(self):
        import keldro
        rec = ruvagen(self.path("src/jump.rvd"), "--blocks", "20", "--jump", "5:3", "--jump", "12:-2",
                      "--position", "45.5,7.25,300")
        for headonly in (False, True):
            ruva = keldro.read(rec, headonly=headonly)[0].stats.ruva
            self.assertEqual(ruva.blocks, 20)
            self.assertTrue(ruva.stamps)
            self.assertEqual([(r.block, r.blocks, r.difference) for r in ruva.stamp_runs], [(5, 7, 3), (12, 8, 1)])
            self.assertAlmostEqual(ruva.latitude, 45.5, places=5)
            self.assertAlmostEqual(ruva.longitude, 7.25, places=5)
            self.assertEqual(ruva.elevation, 300)
        plain = keldro.read(ruvagen(self.path("src/plain.rvd"), "--blocks", "3"))[0].stats.ruva
        self.assertEqual(plain.stamp_runs, [])
        self.assertNotIn("latitude", plain)

    def test_window_and_channels(self):
        import keldro
        import obspy
        rec = self.recordings()[1]
        t0 = obspy.UTCDateTime("2026-03-01T23:59:40.005")
        t1 = obspy.UTCDateTime("2026-03-02T00:00:10")
        css = css_of(rec, self.path("css"))
        css.trim(t0, t1)
        st = keldro.read(rec, starttime=t0, endtime=t1, channels=["SHN", "BHZ"])
        self.assertSameTraces(st, css.select(channel="SHN") + css.select(channel="BHZ"), 32767)
        self.assertSameTraces(obspy.read(rec, starttime=t0, endtime=t1), css, 32767)
        with self.assertRaisesRegex(ValueError, "no channel XYZ"):
            keldro.read(rec, channels=["XYZ"])

    def test_station_table_as_keldro_batch_applies_it(self):
        import keldro
        import obspy
        rec = self.recordings()[1]
        table = self.path("st.csv")
        with open(table, "w") as f:
            f.write("net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,"
                    "recsta,seedsta\n"
                    "XX,KTVLNG,00,SHZ,2026-01-01,,45.5,7.25,300,0,0,0,0.35,1,L4C,z,KTVLONG,KTVL\n"
                    "XX,KTVLNG,00,SHN,2026-01-01,,45.5,7.25,300,0,0,90,0.25,2,L4C,n,KTVLONG,KTVL\n")
        run(tool("keldro-batch"), "convert", self.path("src/x/ramp.rvd"), "--out", self.path("out"), "--stations", table)
        css = obspy.read(self.path("out/ramp.wfdisk"), format="CSS")
        st = keldro.read(rec, stations=table)
        self.assertSameTraces(st, css, 32767)
        # Calibrated as the table says; the channels it has no row for keep
        # ObsPy's calib (the CSS files hold the null value 0 there).
        self.assertEqual([(b.stats.station, b.stats.calib, b.stats.calper) for b in css[:2]],
                         [(a.stats.station, a.stats.calib, a.stats.calper) for a in st[:2]])
        self.assertEqual([(t.stats.station, t.stats.calib, t.stats.calper) for t in st[:2]],
                         [("KTVLNG", 0.35, 1.0), ("KTVLNG", 0.25, 2.0)])
        self.assertEqual([(t.stats.calib, "calper" in t.stats) for t in st[2:]], [(1.0, False), (1.0, False)])
        with open(table, "a") as f:
            f.write("XX,KTVLNG,00,SHE,2026-13-01,,45.5,7.25,300,0,0,0,1,1,L4C,e,,\n")
        with self.assertRaisesRegex(ValueError, "st.csv:4"):
            keldro.read(rec, stations=table)


class Errors(Temp):
    def test_refused_and_unreadable_recordings_raise_the_programs_messages(self):
        import keldro
        import obspy
        good = ruvagen(self.path("good.rvd"), "--blocks", "3")
        with open(good, "rb") as f:
            head = f.read(3000)
        short = self.path("short.rvd")
        with open(short, "wb") as f:
            f.write(head)
        said = run(tool("keldro"), short, self.dir, status=1)
        line = [l for l in said.splitlines() if l.startswith("Bad recording: ")]
        self.assertEqual(line, ["Bad recording: file size = 3000 bytes (at least 4864)"])
        for reader in (keldro.read, obspy.read, lambda p: keldro.read(p, headonly=True)):
            with self.assertRaises(keldro.BadRecording) as e:
                reader(short)
            self.assertEqual(str(e.exception), line[0])
            self.assertIsInstance(e.exception, ValueError)
        with self.assertRaises(FileNotFoundError) as e:
            keldro.read(self.path("none.rvd"))
        self.assertIn("Cannot open %s: No such file or directory" % self.path("none.rvd"), str(e.exception))
        with self.assertRaises(IsADirectoryError):
            keldro.read(self.dir)

    def test_version_is_the_projects(self):
        import importlib.metadata
        import keldro
        self.assertEqual(keldro.__version__, VERSION)
        self.assertEqual(importlib.metadata.version("keldro"), VERSION)


class Install(Temp):
    """The package as scripts/install puts it beside the programs, and as
    pip builds it from a checkout with Debian's python3 and no registry."""

    def check_installed(self, python, pythonpath):
        env = dict(os.environ, PYTHONPATH=pythonpath)
        rec = os.path.join(SOURCE, "tests/data/reference.rvd")
        out = subprocess.run([python, "-W", "ignore", "-c",
                              "import importlib.metadata, obspy, keldro, sys; "
                              "print(keldro.__file__.startswith(sys.argv[1]), keldro.__version__, "
                              "importlib.metadata.version('keldro'), len(obspy.read(sys.argv[2])))",
                              self.dir, rec], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, cwd=self.dir)
        self.assertEqual(out.stdout, "True %s %s 4\n" % (VERSION, VERSION))

    def test_cmake_install_puts_the_package_under_the_prefix(self):
        run("cmake", "--install", BUILD, "--prefix", self.path("prefix"), "--component", "python")
        site = glob.glob(self.path("prefix/lib/python3.*/site-packages"))
        self.assertEqual(len(site), 1)
        self.check_installed("/usr/bin/python3", os.pathsep.join(site + [OBSPY]))

    def test_pip_builds_it_from_a_checkout_into_a_venv(self):
        # A copy of the checkout, so that pip's build folder is not made in
        # the source folder.
        src = self.path("checkout")
        os.makedirs(src)
        for part in ("CMakeLists.txt", "src", "apps", "python", "man", "packaging"):
            (shutil.copytree if os.path.isdir(os.path.join(SOURCE, part)) else shutil.copy)(
                os.path.join(SOURCE, part), os.path.join(src, part))
        shutil.rmtree(os.path.join(src, "python", "build"), ignore_errors=True)
        venv = self.path("venv")
        run("/usr/bin/python3", "-m", "venv", "--system-site-packages", venv)
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="6", PIP_NO_INDEX="1")
        r = subprocess.run([os.path.join(venv, "bin/pip"), "install", "--no-build-isolation",
                            os.path.join(src, "python")], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        self.check_installed(os.path.join(venv, "bin/python"), OBSPY)


class Threads(Temp):
    def test_four_threads_give_the_data_of_one(self):
        import keldro
        recs = [ruvagen(self.path("r%d.rvd" % i), "--blocks", "3000", "--station", "T%d" % i) for i in range(4)]
        alone = [keldro.read(r) for r in recs]
        got = [None] * 4
        threads = [threading.Thread(target=lambda i=i: got.__setitem__(i, keldro.read(recs[i]))) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for a, b in zip(got, alone):
            self.assertEqual([t.id for t in a], [t.id for t in b])
            for x, y in zip(a, b):
                self.assertTrue((x.data == y.data).all())
                self.assertEqual(x.stats.starttime, y.stats.starttime)

    def test_the_interpreter_runs_while_a_thread_reads(self):
        # This thread notes the time of each of its turns while another
        # reads (on one lane); a read that held the interpreter's lock would
        # leave it no turn between the first and the last tenth of the read
        # (half of the tenths leave room for a busy machine).
        from keldro import _keldro
        rec = ruvagen(self.path("big.rvd"), "--blocks", "40000")
        span = {}

        def reader():
            span["in"] = time.perf_counter()
            _keldro.read(rec, lanes=1)
            span["out"] = time.perf_counter()

        stamps = []
        old = sys.getswitchinterval()
        sys.setswitchinterval(0.0005)
        try:
            t = threading.Thread(target=reader)
            t.start()
            while t.is_alive():
                stamps.append(time.perf_counter())
            t.join()
        finally:
            sys.setswitchinterval(old)
        a, b = span["in"], span["out"]
        tenths = {int(10 * (s - a) / (b - a)) for s in stamps if a < s < b}
        self.assertGreaterEqual(len(tenths), 5, "turns in tenths %s of %.3f s" % (sorted(tenths), b - a))


class Campaign(Temp):
    """Recordings of two stations. KTV's first crosses midnight, its second
    begins 60 s after the first ends (a gap), and its third is the last 20 s
    of the second once more (an overlap with the same samples, as a second
    copy of the recorder's last blocks). LNG's second carries on seamlessly
    from its first, and its third overlaps the second by 20 s with other
    samples."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="keldro-python-campaign-")
        src = os.path.join(cls.root, "src")
        for name, sta, start, blocks, wave in (
                ("KTV/a.rvd", "KTV", "2026-03-01T23:58:00", 120, "ramp"),    # to 00:02:00
                ("KTV/b.rvd", "KTV", "2026-03-02T00:03:00", 60, "sine"),     # to 00:05:00, a gap before
                ("LNG/a.rvd", "LNG", "2026-03-01T23:59:00", 30, "sine"),     # to 00:00:00
                ("LNG/b.rvd", "LNG", "2026-03-02T00:00:00", 30, "ramp"),     # carries on, to 00:01:00
                ("LNG/d.rvd", "LNG", "2026-03-02T00:00:40", 30, "sine")):    # overlaps b, other samples
            ruvagen(os.path.join(src, name), "--station", sta, "--start", start, "--blocks", str(blocks),
                    "--wave", wave)
        # KTV/c.rvd: the configuration of b and its blocks from the 51st on
        # (each block header holds its own time, so c starts at 00:04:40).
        with open(os.path.join(src, "KTV/b.rvd"), "rb") as f:
            b = f.read()
        first, block = 4608, (len(b) - 4608) // 60
        with open(os.path.join(src, "KTV/c.rvd"), "wb") as f:
            f.write(b[:first] + b[first + 50 * block:])
        table = os.path.join(cls.root, "st.csv")
        with open(table, "w") as f:
            f.write("net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n")
            for chan, vang in (("SHZ", 0), ("SHN", 90), ("SHE", 90), ("BHZ", 0)):
                f.write("YY,LNG,00,%s,2026-01-01,,45.5,7.25,300,0,0,%d,0.5,1,L4C,x\n" % (chan, vang))
        cls.out = os.path.join(cls.root, "out")
        run(tool("keldro-batch"), "convert", src, "--out", cls.out, "--stations", table, "--network", "XX")
        cls.sds = os.path.join(cls.root, "sds")
        run(tool("keldro-batch"), "export-sds", cls.out, cls.sds, "--network", "XX")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def clients(self):
        import keldro
        from obspy.clients.filesystem.sds import Client
        return keldro.Client(self.out, network="XX"), Client(self.sds)

    def assertSameStream(self, a, b, what):
        key = lambda tr: (tr.id, tr.stats.starttime)
        a, b = sorted(a, key=key), sorted(b, key=key)
        self.assertEqual([key(t) for t in a], [key(t) for t in b], what)
        for x, y in zip(a, b):
            self.assertEqual(x.stats.sampling_rate, y.stats.sampling_rate, what)
            self.assertEqual(x.stats.npts, y.stats.npts, what)
            self.assertTrue((x.data.astype("int64") == y.data.astype("int64")).all(), "%s %s" % (what, x.id))

    def windows(self):
        from obspy import UTCDateTime as T
        return [
            ("across midnight", "XX", "KTV", "", "SHZ", T("2026-03-01T23:59:50.005"), T("2026-03-02T00:00:20")),
            ("a gap", "XX", "KTV", "", "SH?", T("2026-03-02T00:01:30"), T("2026-03-02T00:03:30.01")),
            ("an overlap", "XX", "KTV", "", "*", T("2026-03-02T00:04:30"), T("2026-03-02T00:05:30")),
            ("seamless lines", "YY", "LNG", "00", "SHZ", T("2026-03-01T23:59:30"), T("2026-03-02T00:00:30")),
            ("every station", "*", "*", "*", "BHZ", T("2026-03-01T23:57:00"), T("2026-03-02T00:00:30")),
            ("no data", "XX", "KTV", "", "SHZ", T("2026-03-02T00:10:00"), T("2026-03-02T00:11:00")),
        ]

    def test_waveforms_equal_the_sds_clients(self):
        mine, sds = self.clients()
        for what, *request in self.windows():
            with self.subTest(what):
                got = mine.get_waveforms(*request)
                self.assertSameStream(got, sds.get_waveforms(*request), what)
                if what != "no data":
                    self.assertTrue(len(got) > 0, what)
        gap = mine.get_waveforms(*self.windows()[1][1:])
        self.assertEqual(len(gap.select(channel="SHZ")), 2)
        self.assertEqual(len(mine.get_waveforms(*self.windows()[2][1:])), 4)  # the copy merged away

    def test_an_overlap_of_other_samples_gives_the_sds_clients_samples(self):
        # Where two recordings overlap with other samples, the SDS client's
        # traces are cut at its records (they interleave there, and merge
        # joins none of them); every one of its traces is a stretch of one of
        # ours, and together they hold all of ours.
        from obspy import UTCDateTime as T
        mine, sds = self.clients()
        request = ("YY", "LNG", "00", "SHZ", T("2026-03-02T00:00:30"), T("2026-03-02T00:01:30"))
        ours, theirs = mine.get_waveforms(*request), sds.get_waveforms(*request)
        self.assertEqual(len(ours), 2)
        covered = [set() for _ in ours]
        for tr in theirs:
            hits = [i for i, o in enumerate(ours)
                    if o.stats.starttime <= tr.stats.starttime and tr.stats.endtime <= o.stats.endtime
                    and (o.slice(tr.stats.starttime, tr.stats.endtime).data == tr.data).all()]
            self.assertTrue(hits, "SDS trace %s from %s" % (tr.id, tr.stats.starttime))
            k = int(round((tr.stats.starttime - ours[hits[0]].stats.starttime) * tr.stats.sampling_rate))
            covered[hits[0]].update(range(k, k + tr.stats.npts))
        self.assertEqual([len(c) for c in covered], [o.stats.npts for o in ours])

    def test_a_campaign_with_only_rec_mseed_gives_the_same_waveforms(self):
        # The recordings converted in each sample type with --format mseed,
        # or with --format both and their CSS sample files then removed: the
        # samples come from REC.mseed.
        import keldro
        table = os.path.join(self.root, "st.csv")
        mine, _ = self.clients()
        for sample_type, fmt in (("i2", "mseed"), ("i4", "both"), ("f4", "both"), ("f8", "mseed")):
            with self.subTest(sample_type):
                out = self.path("only-mseed-" + sample_type)
                run(tool("keldro-batch"), "convert", os.path.join(self.root, "src"), "--out", out, "--stations",
                    table, "--network", "XX", "--format", fmt, "--type", sample_type)
                removed = [f for f in glob.glob(os.path.join(out, "*", "*.[SB]H?")) if os.remove(f) is None]
                self.assertEqual(len(removed), 6 * 4 if fmt == "both" else 0)
                stored = keldro.Client(out, network="XX")
                for what, *request in self.windows():
                    self.assertSameStream(stored.get_waveforms(*request), mine.get_waveforms(*request),
                                          "%s %s" % (sample_type, what))

    def test_bulk_equals_the_single_requests(self):
        from obspy import Stream
        mine, _ = self.clients()
        bulk = [w[1:] for w in self.windows()]
        single = Stream()
        for request in bulk:
            single += mine.get_waveforms(*request)
        self.assertSameStream(mine.get_waveforms_bulk(bulk), single, "bulk")

    def test_availability_is_where_the_sds_client_has_data(self):
        from obspy import UTCDateTime as T
        mine, sds = self.clients()
        t0, t1 = T("2026-03-01T23:00:00"), T("2026-03-02T01:00:00")
        spans = mine.get_availability("*", "*", "*", "SHZ", t0, t1)
        expected = []
        for net, sta, loc in (("XX", "KTV", ""), ("YY", "LNG", "00")):
            joined = []
            for tr in sorted(sds.get_waveforms(net, sta, loc, "SHZ", t0, t1), key=lambda t: t.stats.starttime):
                if joined and tr.stats.starttime <= joined[-1][1] + 1.5 * tr.stats.delta:
                    joined[-1][1] = max(joined[-1][1], tr.stats.endtime)
                else:
                    joined.append([tr.stats.starttime, tr.stats.endtime])
            expected += [(net, sta, loc, "SHZ", a, b) for a, b in joined]
        self.assertEqual(spans, expected)
        self.assertEqual(len(spans), 3)  # KTV's gap splits it; LNG's lines join

    def test_stations_are_the_campaigns_stationxml(self):
        from obspy import read_inventory
        mine, _ = self.clients()
        inv = mine.get_stations(station="LNG", channel="SH?")
        self.assertEqual(sorted(c.code for c in inv[0][0]), ["SHE", "SHN", "SHZ"])
        self.assertEqual(inv[0].code, "YY")
        whole = read_inventory(os.path.join(self.out, "campaign.xml"))
        self.assertEqual(len(mine.get_stations().get_contents()["channels"]), len(whole.get_contents()["channels"]))

    def test_answers_while_a_conversion_runs_beside(self):
        # A second campaign grows by 80 recordings in one run while the
        # client asks again and again: every answer is one the campaign has
        # held (each recording's 60 s whole or absent), never an error, and
        # some answers come while the run is part way.
        from obspy import UTCDateTime as T
        import keldro
        src = self.path("grow")
        for i in range(80):
            ruvagen(os.path.join(src, "r%02d.rvd" % i), "--station", "GRO", "--blocks", "30",
                    "--start", "2026-03-01T%02d:%02d:00" % (i * 2 // 60, i * 2 % 60))
        out = self.path("grow-out")
        ruvagen(os.path.join(self.path("first"), "r.rvd"), "--station", "GRO", "--blocks", "30",
                "--start", "2026-03-02T00:00:00")
        run(tool("keldro-batch"), "convert", self.path("first"), "--out", out)
        client = keldro.Client(out, network="XX")
        window = ("XX", "GRO", "", "SHZ", T("2026-03-01T00:00:00"), T("2026-03-02T00:01:00"))
        conversion = subprocess.Popen([tool("keldro-batch"), "convert", src, "--out", out, "-q", "-j", "2"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(conversion.wait)
        self.addCleanup(conversion.kill)
        seen = set()
        while True:
            done = conversion.poll() is not None
            st = client.get_waveforms(*window, merge=None)
            self.assertTrue(all(tr.stats.npts == 6000 for tr in st), [tr.stats.npts for tr in st])
            seen.add(len(st))
            if done:
                break
        self.assertEqual(conversion.returncode, 0, conversion.stderr.read())
        self.assertEqual(len(st), 81)
        self.assertEqual(len(client.get_availability(channel="SHZ")), 81)
        self.assertTrue(seen - {1, 81}, "no answer came while the run was part way: %s" % sorted(seen))

    def test_reading_writes_nothing(self):
        def state():
            out = {}
            for f in glob.glob(os.path.join(self.out, "**"), recursive=True):
                if os.path.isfile(f):
                    with open(f, "rb") as fh:
                        out[f] = (fh.read(), os.stat(f).st_mtime_ns)
            return out
        before = state()
        mine, _ = self.clients()
        for _, *request in self.windows():
            mine.get_waveforms(*request)
        mine.get_availability()
        self.assertEqual(state(), before)
        import keldro
        with self.assertRaisesRegex(ValueError, "No campaign database " + self.dir):
            keldro.Client(self.dir)


def main():
    global SOURCE, BUILD, VERSION, OBSPY
    SOURCE, BUILD, VERSION = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
    from obspy_path import obspy_path
    path, why = obspy_path(SOURCE)
    if not path:
        print("Skipped: " + why)
        return 77
    OBSPY = path
    sys.path[:0] = [os.path.join(BUILD, "python")] + path.split(os.pathsep)
    prog = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
