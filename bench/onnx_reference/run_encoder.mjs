// Times the reference speech encoder (make_encoder.py's ONNX graphs) with ONNX Runtime's
// CPU execution provider, from the onnxruntime-node package.
//
//   node run_encoder.mjs --model FILE [--frames N] [--threads N] [--runs N] [--warmup N] [--spinning on|off|auto]
//       times N runs on [1, 128, frames] features after the warm-up and prints the median
//   node run_encoder.mjs --check DIR
//       runs DIR's float and int8 graphs on the check input make_encoder.py saved, and prints
//       how far each lands from PyTorch's output and from the other
//   node run_encoder.mjs --serve --model FILE [--threads N] [--spinning on|off|auto] [--frames N]
//       for bench/speech_runtime: prints "ready {settings}", then answers each line "run FRAMES"
//       on standard input with "time SECONDS" (one timed run; the first of a length is preceded by two warm-up runs)
//
// Settings are the peer's best: every graph optimization, sequential execution, intra-op
// threads = the cores used (default: every CPU this process may run on). Spinning of the
// intra-op threads is ONNX Runtime's default (on); "auto" times both at --frames (3 runs
// each after a warm-up, each from idle) and keeps the faster.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';
import ort from 'onnxruntime-node';

const MELS = 128;

function parseArgs(argv) {
  const args = { frames: 1001, threads: 0, runs: 5, warmup: 2, spinning: 'on', serve: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    const count = (v, min) => {
      const n = Number(v);
      if (!Number.isInteger(n) || n < min) usage(`${a} takes a whole number >= ${min}`);
      return n;
    };
    if (a === '--model') args.model = next();
    else if (a === '--check') args.check = next();
    else if (a === '--frames') args.frames = count(next(), 1);
    else if (a === '--threads') args.threads = count(next(), 1);
    else if (a === '--runs') args.runs = count(next(), 1);
    else if (a === '--warmup') args.warmup = count(next(), 0);
    else if (a === '--spinning') {
      args.spinning = next();
      if (!['on', 'off', 'auto'].includes(args.spinning)) usage('--spinning takes on, off or auto');
    } else if (a === '--serve') args.serve = true;
    else usage(`unknown argument ${a}`);
  }
  if (!args.model && !args.check) usage('--model or --check is needed');
  if (!args.threads) args.threads = usableCpus();
  return args;
}

function usage(why) {
  process.stderr.write(`run_encoder: ${why}\nusage: node run_encoder.mjs --model FILE [--frames N] [--threads N] ` +
                       '[--runs N] [--warmup N] [--spinning on|off|auto] [--serve] | --check DIR\n');
  process.exit(2);
}

// The CPUs this process may run on (its affinity mask, as taskset sets it).
function usableCpus() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

function options(threads, spinning) {
  return {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    enableCpuMemArena: true,
    enableMemPattern: true,
    extra: { session: { intra_op: { allow_spinning: spinning ? '1' : '0' } } },
  };
}

function settingsText(threads, spinning, model) {
  return `ONNX Runtime ${ort.env.versions.node} (CPU), ${path.basename(model)}: intraOpNumThreads ${threads}, ` +
         `interOpNumThreads 1, executionMode sequential, graphOptimizationLevel all, ` +
         `session.intra_op.allow_spinning ${spinning ? 1 : 0}`;
}

// Seeded features: the time depends only on the shape.
function features(frames) {
  const data = new Float32Array(MELS * frames);
  let s = 12345;
  for (let i = 0; i < data.length; ++i) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    data[i] = (s / 4294967296 - 0.5) * 4;
  }
  return { features: new ort.Tensor('float32', data, [1, MELS, frames]) };
}

async function timeRun(session, feeds) {
  const t0 = performance.now();
  const out = await session.run(feeds);
  const t = (performance.now() - t0) / 1000;
  for (const v of Object.values(out)) v.dispose?.();
  return t;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Waits until this process is idle (under 0.5 ms of CPU, every thread, in a 10 ms window):
// with spinning on, the intra-op workers keep spinning for tens of milliseconds after a run
// returns. At most 2 s.
async function settle() {
  const start = performance.now();
  while (performance.now() - start < 2000) {
    const before = process.cpuUsage(), t0 = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 10));
    const used = process.cpuUsage(before), window = performance.now() - t0;
    if ((used.user + used.system) / 1000 < 0.5 * window / 10) return;
  }
}

// Opens the session with the spinning asked for; with "auto", times both and keeps the
// faster, each run starting with the process idle, as bench/speech_runtime times it.
async function openSession(args) {
  if (args.spinning !== 'auto') {
    const spinning = args.spinning === 'on';
    return { session: await ort.InferenceSession.create(args.model, options(args.threads, spinning)), spinning, note: '' };
  }
  const feeds = features(args.frames);
  const timed = {};
  for (const spinning of [true, false]) {
    const session = await ort.InferenceSession.create(args.model, options(args.threads, spinning));
    for (let r = 0; r < 2; ++r) await timeRun(session, feeds);
    const times = [];
    for (let r = 0; r < 3; ++r) {
      await settle();
      times.push(await timeRun(session, feeds));
    }
    timed[spinning] = median(times);
    await session.release();
  }
  const spinning = timed[true] <= timed[false];
  const note = `spinning chosen by timing at ${args.frames} frames: on ${timed[true].toFixed(3)} s, ` +
               `off ${timed[false].toFixed(3)} s`;
  return { session: await ort.InferenceSession.create(args.model, options(args.threads, spinning)), spinning, note };
}

async function serve(args) {
  const { session, spinning, note } = await openSession(args);
  process.stdout.write(`ready ${settingsText(args.threads, spinning, args.model)}${note ? '; ' + note : ''}\n`);
  const inputs = new Map();  // made once per length, so that runs leave no garbage for a collection during another's
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, value] = line.trim().split(/\s+/);
    const frames = Number(value);
    if (command !== 'run' || !Number.isInteger(frames) || frames < 1) {
      process.stdout.write(`error expected "run FRAMES", got "${line}"\n`);
      continue;
    }
    let feeds = inputs.get(frames);
    if (!feeds) {
      feeds = features(frames);
      inputs.set(frames, feeds);
      // The first runs of a length size ONNX Runtime's arena and memory plan.
      for (let r = 0; r < 2; ++r) await timeRun(session, feeds);
    }
    process.stdout.write(`time ${(await timeRun(session, feeds)).toFixed(6)}\n`);
  }
  await session.release();
}

async function timeOnce(args) {
  const { session, spinning, note } = await openSession(args);
  console.log(settingsText(args.threads, spinning, args.model) + (note ? `\n${note}` : ''));
  const feeds = features(args.frames);
  for (let r = 0; r < args.warmup; ++r) await timeRun(session, feeds);
  const times = [];
  for (let r = 0; r < args.runs; ++r) times.push(await timeRun(session, feeds));
  console.log(`${args.frames} frames: median ${median(times).toFixed(3)} s of ${args.runs} ` +
              `(${Math.min(...times).toFixed(3)}..${Math.max(...times).toFixed(3)})`);
  await session.release();
}

function relativeDifference(a, b) {
  let diff = 0, norm = 0;
  for (let i = 0; i < a.length; ++i) {
    diff += (a[i] - b[i]) ** 2;
    norm += b[i] ** 2;
  }
  return Math.sqrt(diff / norm);
}

async function check(dir) {
  const info = JSON.parse(fs.readFileSync(path.join(dir, 'encoder.json'), 'utf8'));
  const read = (name) => {
    const b = fs.readFileSync(path.join(dir, name));
    return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
  };
  const input = read('check_input.bin'), expected = read('check_expected.bin');
  const feeds = { features: new ort.Tensor('float32', input, [1, MELS, info.check_frames]) };
  const outputs = {};
  for (const name of ['encoder_fp32.onnx', 'encoder_int8.onnx']) {
    const session = await ort.InferenceSession.create(path.join(dir, name), options(usableCpus(), true));
    const out = await session.run(feeds);
    outputs[name] = out.encoded.data;
    await session.release();
  }
  const fp32 = outputs['encoder_fp32.onnx'], int8 = outputs['encoder_int8.onnx'];
  if (fp32.length !== expected.length || int8.length !== expected.length) {
    console.log(`outputs have ${fp32.length} and ${int8.length} values, PyTorch's ${expected.length}`);
    process.exit(1);
  }
  const e32 = relativeDifference(fp32, expected), e8 = relativeDifference(int8, fp32);
  console.log(`${info.parameters} parameters, ${info.quantized_products} weight products in int8; ` +
              `${info.check_frames} frames: ONNX Runtime fp32 vs PyTorch ${e32.toExponential(2)}, ` +
              `int8 vs fp32 ${e8.toExponential(2)} (relative Frobenius)`);
  if (!(e32 < 1e-3 && e8 < 0.1)) {
    console.log('the ONNX graphs do not match the PyTorch encoder closely enough');
    process.exit(1);
  }
}

const args = parseArgs(process.argv.slice(2));
if (args.check) await check(args.check);
else if (args.serve) await serve(args);
else await timeOnce(args);
