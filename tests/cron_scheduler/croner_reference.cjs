// Reads "expression<TAB>zone<TAB>now" lines from the file named first and
// prints the reference evaluator's next run after `now` for each, in UTC
// whole seconds, or "none" when it finds none, or "error" when it refuses.
const fs = require("fs");
const { Cron } = require(process.argv[3]);
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const [expr, zone, now] = line.split("\t");
  try {
    const job = new Cron(expr, { timezone: zone, domAndDow: true, alternativeWeekdays: true, paused: true });
    const next = job.nextRun(new Date(now));
    out.push(next ? next.toISOString().replace(/\.\d{3}Z$/, "+00:00") : "none");
  } catch (e) {
    out.push("error");
  }
}
process.stdout.write(out.join("\n") + "\n");
