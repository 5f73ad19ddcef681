// car-exporter and Prometheus under a fleet: VEHICLES publishers that send the controller's exact
// heartbeat at their model's period (on dev2app/ID and on the bare ID, as the controller does),
// through a private mosquitto, for MINUTES. Samples the exporter's CPU and memory and Prometheus'
// memory from /proc every 10 s; writes OUT.json and OUT.txt.
//   node bench/history_bench.js VEHICLES MINUTES SCRAPE_SECONDS OUT
'use strict';
const fs = require('fs');
const path = require('path');
const mqtt = require('mqtt');
const S = require('../tests/history/support');
const { load_periods } = require('../tools/exporter/periods');

const [vehicles, minutes, scrape_s] = process.argv.slice(2, 5).map(Number);
const out = process.argv[5];
if (!(vehicles > 0) || !(minutes > 0) || !(scrape_s > 0) || !out) {
  process.stderr.write('usage: node bench/history_bench.js VEHICLES MINUTES SCRAPE_SECONDS OUT\n');
  process.exit(2);
}
// Clock ticks per second of /proc's CPU times.
const TICK = Number(require('child_process').execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// utime + stime (seconds) and resident memory (bytes) of a process.
function usage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(f[11]) + Number(f[12])) / TICK;
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  return { cpu, rss };
}

async function prometheus_value(base, expr) {
  const r = await S.query(base, expr);
  return r.length ? r[0].value : NaN;
}

async function main() {
  const scene = new S.Scene('history-bench');
  const clients = [];
  const timers = [];
  try {
    const broker = new S.Broker(scene);
    await broker.start();
    const exporter = await S.start_exporter(scene, broker);
    const prom = await S.start_prometheus(scene, [`127.0.0.1:${exporter.port}`], scrape_s);
    const periods = [...load_periods()];

    // The fleet: one connection per vehicle, models in turn, each its own phase.
    let sent = 0;
    for (let i = 0; i < vehicles; i++) {
      const [code, period] = periods[i % periods.length];
      const id = `BE${code}${String(i).padStart(6, '0')}`;
      const c = mqtt.connect(broker.url(), { protocolVersion: 5, username: 'fleet', password: broker.accounts.fleet, clean: true, reconnectPeriod: 1000 });
      clients.push(c);
      let volts = 12.6 - (i % 30) * 0.1;
      const beat = () => {
        if (!c.connected) return;
        volts = Math.max(9.0, volts - 0.0005);
        const text = S.heartbeat_text(id, { volts, amperes: 0.1 + (i % 7) * 0.3, celsius: 40 + (i % 20), version: 'bench-1.0\n' });
        c.publish('dev2app/' + id, text);
        c.publish(id, text);
        sent++;
      };
      timers.push(setTimeout(() => timers.push(setInterval(beat, period)), Math.random() * period));
    }
    await S.wait_for('every vehicle in the exporter', async () => (await S.scrape(exporter.url))['car_fleet_vehicles{state="live"}'] === vehicles, 120000, 1000);
    process.stdout.write(`history bench: ${vehicles} vehicles beating; measuring for ${minutes} min\n`);

    const start = { t: Date.now(), exporter: usage(exporter.pid), prometheus: usage(prom.child.pid), sent };
    const samples = [];
    const end_at = start.t + minutes * 60000;
    while (Date.now() < end_at) {
      await S.sleep(Math.min(10000, Math.max(0, end_at - Date.now())));
      const e = usage(exporter.pid);
      const p = usage(prom.child.pid);
      samples.push({ t_s: (Date.now() - start.t) / 1000, exporter_cpu_s: e.cpu - start.exporter.cpu, exporter_rss: e.rss, prometheus_rss: p.rss });
    }
    const wall_s = (Date.now() - start.t) / 1000;
    const e_end = usage(exporter.pid);
    const p_end = usage(prom.child.pid);
    const max = (k) => Math.max(...samples.map((s) => s[k]));
    const page = await S.scrape(exporter.url);
    const result = {
      vehicles,
      minutes,
      scrape_interval_s: scrape_s,
      wall_s: Math.round(wall_s),
      heartbeats_sent: sent - start.sent,
      heartbeats_per_s: Math.round((sent - start.sent) / wall_s),
      exporter: {
        cpu_percent_of_one_core: +((100 * (e_end.cpu - start.exporter.cpu)) / wall_s).toFixed(2),
        rss_mb_start: +(start.exporter.rss / 1048576).toFixed(1),
        rss_mb_end: +(e_end.rss / 1048576).toFixed(1),
        rss_mb_max: +(max('exporter_rss') / 1048576).toFixed(1),
        heartbeats_late: Object.entries(page).filter(([k]) => k.startsWith('car_heartbeats_late_total')).reduce((a, [, v]) => a + v, 0),
        vehicles_live_at_end: page['car_fleet_vehicles{state="live"}'],
        scrape_duration_ms_avg: +(1000 * (await prometheus_value(prom.url, `avg_over_time(scrape_duration_seconds{job="car-exporter"}[${Math.max(1, Math.floor(minutes))}m])`))).toFixed(1),
      },
      prometheus: {
        cpu_percent_of_one_core: +((100 * (p_end.cpu - start.prometheus.cpu)) / wall_s).toFixed(2),
        rss_mb_start: +(start.prometheus.rss / 1048576).toFixed(1),
        rss_mb_end: +(p_end.rss / 1048576).toFixed(1),
        rss_mb_max: +(max('prometheus_rss') / 1048576).toFixed(1),
        head_series: await prometheus_value(prom.url, 'prometheus_tsdb_head_series'),
        samples_per_s: +(await prometheus_value(prom.url, 'rate(prometheus_tsdb_head_samples_appended_total[1m])')).toFixed(0),
      },
      samples,
    };
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out + '.json', JSON.stringify(result, null, 2) + '\n');
    const lines = [
      `fleet history: ${vehicles} vehicles for ${minutes} min (${result.wall_s} s), heartbeats ${result.heartbeats_per_s}/s, Prometheus scraping every ${scrape_s} s`,
      `car-exporter  CPU ${result.exporter.cpu_percent_of_one_core} % of one core; RSS ${result.exporter.rss_mb_start} MB at start, ${result.exporter.rss_mb_end} MB at end, ${result.exporter.rss_mb_max} MB at most; scrape ${result.exporter.scrape_duration_ms_avg} ms on average; ${result.exporter.heartbeats_late} heartbeats counted late; ${result.exporter.vehicles_live_at_end} vehicles live at the end`,
      `Prometheus    CPU ${result.prometheus.cpu_percent_of_one_core} % of one core; RSS ${result.prometheus.rss_mb_start} MB at start, ${result.prometheus.rss_mb_end} MB at end, ${result.prometheus.rss_mb_max} MB at most; ${result.prometheus.head_series} series in the head block, ${result.prometheus.samples_per_s} samples/s`,
    ];
    fs.writeFileSync(out + '.txt', lines.join('\n') + '\n');
    process.stdout.write(lines.join('\n') + '\n');
  } finally {
    for (const t of timers) clearInterval(t);
    for (const c of clients) c.end(true);
    await scene.close();
  }
}

main().catch((e) => {
  process.stderr.write('history bench: ' + (e.stack || e) + '\n');
  process.exit(1);
});
