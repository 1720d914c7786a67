// The list of survey sessions, newest activity first, with paging.
import { useState } from "preact/hooks";
import { api } from "../api";
import { ErrorText, Field, Pager, Section, formatTime, useAction, useLoad } from "../ui";

export interface SessionInfo {
  id: string;
  updated: number;
  name: string;
  notes: string;
  activeAt: number;
  sequences: { id: string; name: string; notes: string }[] | null;
}

const PAGE = 10;

export function SessionsPage() {
  const [offset, setOffset] = useState(0);
  const list = useLoad(() => api.get<SessionInfo[]>("/sessions", { offset, limit: PAGE }), [offset]);
  const [name, setName] = useState("");
  const [notes, setNotes] = useState("");
  const act = useAction();

  const create = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      const r = await api.post<{ id: string }>("/sessions", { name: name.trim(), notes });
      location.hash = `#/sessions/${r.id}`;
    });
  };
  const remove = (s: SessionInfo) =>
    confirm(`Delete session ${s.name} with all its results?`) &&
    void act.run(async () => {
      await api.del(`/sessions/${s.id}`);
      await list.reload();
    });
  const activate = (s: SessionInfo) =>
    void act.run(async () => {
      await api.patch(`/sessions/${s.id}/active`);
      setOffset(0);
      await list.reload();
    });

  return (
    <>
      <h1>Sessions</h1>
      <Section title="New session">
        <form class="row" onSubmit={create}>
          <Field label="Session name" value={name} onValue={setName} required />
          <Field label="Notes" value={notes} onValue={setNotes} />
          <div class="buttons">
            <button type="submit" class="primary" disabled={act.busy}>
              Create
            </button>
          </div>
        </form>
      </Section>
      <Section title="Survey sessions">
        <ErrorText error={list.error ?? act.error} />
        <ul class="items">
          {(list.data ?? []).map((s) => (
            <li key={s.id}>
              <div class="item-main">
                <a href={`#/sessions/${encodeURIComponent(s.id)}`}>
                  <strong>{s.name}</strong>
                </a>
                <span class="muted">
                  {" "}
                  · active {formatTime(s.activeAt)} · {(s.sequences ?? []).length} sequences
                </span>
                {s.notes && <p class="muted">{s.notes}</p>}
              </div>
              <div class="buttons">
                <button type="button" onClick={() => activate(s)} aria-label={`Mark ${s.name} active`}>
                  Mark active
                </button>
                <button type="button" class="danger" onClick={() => remove(s)} aria-label={`Delete ${s.name}`}>
                  Delete
                </button>
              </div>
            </li>
          ))}
          {list.data?.length === 0 && <li>No sessions here.</li>}
        </ul>
        <Pager label="Session pages" offset={offset} limit={PAGE} count={list.data?.length ?? 0} onOffset={setOffset} />
      </Section>
    </>
  );
}
