// A small rolling chart of the Wi-Fi link: signal on top, transmit and receive rates below.
export interface LinkPoint {
  ts: number;
  rssi: number | null;
  tx: number;
  rx: number;
}

const W = 600;
const H = 90;

function path(values: (number | null)[], min: number, max: number, n: number): string {
  const span = max - min || 1;
  let d = "";
  let pen = false;
  values.forEach((v, i) => {
    if (v === null) {
      pen = false;
      return;
    }
    const x = n <= 1 ? W : (i / (n - 1)) * W;
    const y = H - ((v - min) / span) * (H - 8) - 4;
    d += `${pen ? "L" : "M"}${x.toFixed(1)},${y.toFixed(1)}`;
    pen = true;
  });
  return d;
}

function Panel({ title, series, unit, fixed }: { title: string; series: { name: string; cls: string; values: (number | null)[] }[]; unit: string; fixed?: [number, number] }) {
  const all = series.flatMap((s) => s.values).filter((v): v is number => v !== null);
  let [min, max] = fixed ?? [Math.min(0, ...all), Math.max(1, ...all)];
  if (all.length) {
    min = Math.min(min, ...all);
    max = Math.max(max, ...all);
  }
  const n = Math.max(...series.map((s) => s.values.length), 0);
  const last = series.map((s) => `${s.name} ${s.values.length && s.values[s.values.length - 1] !== null ? s.values[s.values.length - 1] : "–"} ${unit}`).join(", ");
  return (
    <figure class="chart">
      <figcaption>
        {title}: <span>{n ? last : "waiting for readings"}</span>
      </figcaption>
      <svg viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={`${title}, last ${n} readings. ${last}`}>
        <text x="2" y="10" class="axis">{`${Math.round(max)} ${unit}`}</text>
        <text x="2" y={H - 2} class="axis">{`${Math.round(min)} ${unit}`}</text>
        {series.map((s) => (
          <path key={s.name} d={path(s.values, min, max, n)} class={`line ${s.cls}`} vector-effect="non-scaling-stroke" />
        ))}
      </svg>
      <ul class="legend" aria-hidden="true">
        {series.map((s) => (
          <li key={s.name} class={s.cls}>
            {s.name}
          </li>
        ))}
      </ul>
    </figure>
  );
}

export function LinkChart({ points }: { points: LinkPoint[] }) {
  return (
    <div class="charts" data-testid="link-chart" data-points={points.length}>
      <Panel title="Signal" unit="dBm" fixed={[-90, -30]} series={[{ name: "RSSI", cls: "s-rssi", values: points.map((p) => p.rssi) }]} />
      <Panel
        title="Bit rate"
        unit="Mbit/s"
        series={[
          { name: "Tx", cls: "s-tx", values: points.map((p) => p.tx) },
          { name: "Rx", cls: "s-rx", values: points.map((p) => p.rx) },
        ]}
      />
    </div>
  );
}
