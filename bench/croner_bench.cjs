// Times the reference evaluator's nextRun over the expressions of the file
// named first (one "expression<TAB>zone" a line), for the cron benchmark.
const fs = require("fs");
const { Cron } = require(process.argv[3]);
const rounds = Number(process.argv[4]);
const rows = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0).map((l) => l.split("\t"));
const jobs = rows.map(([expr, zone]) => new Cron(expr, { timezone: zone, domAndDow: true, alternativeWeekdays: true, paused: true }));
const from = new Date("2025-06-08T12:34:56Z");
let n = 0;
const start = process.hrtime.bigint();
for (let r = 0; r < rounds; ++r) for (const job of jobs) { job.nextRun(from); ++n; }
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`croner nextRun: ${(n / seconds).toFixed(0)} evaluations/s (${n} in ${seconds.toFixed(3)} s)`);
