// The browsers, phones and chat accounts paired with this machine, and revoking them.
import { useCallback, useEffect, useState } from "react";
import { useEnv, useModel, useNow } from "./hooks";
import type { DeviceListResult } from "./protocol.gen";
import { canAdmin, timeSince } from "./views";

const EMPHASISED = new Set(["approve-destructive", "admin"]);

function ScopeWords({ scope }: { scope: string[] }) {
  return (
    <span className="scope">
      {scope.map((w) => (EMPHASISED.has(w) ? <strong key={w}>{w} </strong> : <span key={w}>{w} </span>))}
    </span>
  );
}

export function Devices() {
  const { model, app } = useEnv();
  const { devicesRev, conn } = useModel();
  const now = useNow(30000);
  const [list, setList] = useState<DeviceListResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<string | null>(null);
  const [revokeError, setRevokeError] = useState<string | null>(null);
  const own = app.getState().identity?.deviceId ?? null;
  const admin = canAdmin(conn.scope);

  const load = useCallback(async () => {
    try {
      setList(await model.listDevices());
      setError(null);
    } catch {
      setError("Could not load the devices.");
    }
  }, [model]);

  useEffect(() => {
    void load();
  }, [load, devicesRev, conn.status]);

  const revoke = async (id: string) => {
    setRevoking(id);
    setRevokeError(null);
    try {
      await model.revokeDevice(id);
      setAsking(null);
      await load();
    } catch {
      setRevokeError("Could not revoke it.");
    } finally {
      setRevoking(null);
    }
  };

  const since = (secs: number) => (secs > 0 ? timeSince(secs * 1000, now) : "never");
  const revokeControls = (id: string, revoked: boolean) => {
    if (revoked) return null;
    if (asking === id)
      return (
        <span className="confirm-inline">
          <button type="button" className="secondary" onClick={() => setAsking(null)}>
            Keep
          </button>
          <button type="button" className="danger" disabled={revoking !== null} onClick={() => void revoke(id)}>
            {revoking === id ? "Revoking…" : id === own ? "Revoke this device" : "Revoke"}
          </button>
        </span>
      );
    return (
      <button
        type="button"
        className="secondary"
        disabled={!admin}
        title={admin ? undefined : "Revoking needs the admin scope, which a relay-served page never has."}
        onClick={() => setAsking(id)}
      >
        Revoke
      </button>
    );
  };

  return (
    <section className="detail devices">
      <h2>Devices</h2>
      <p className="lead">Browsers and phones that can reach this machine. Revoking closes their connection within a second.</p>
      {!admin && (
        <p className="note">
          This connection can't revoke devices. Do it from the machine, or from a device that has the admin scope.
        </p>
      )}
      {error && <p className="error">{error}</p>}
      {revokeError && (
        <p className="error" role="alert">
          {revokeError}
        </p>
      )}
      {list && (
        <ul className="device-list">
          {list.devices.map((d) => (
            <li key={d.id} className={d.revoked ? "revoked" : undefined}>
              <div>
                <strong>{d.name || "unnamed"}</strong>
                {d.id === own && <span className="badge">this device</span>}
                {d.revoked && <span className="badge">revoked</span>}
              </div>
              <div className="sub">
                {d.kind} · last seen {since(d.lastSeen)} · paired {since(d.created)}
              </div>
              <ScopeWords scope={d.scope} />
              {revokeControls(d.id, d.revoked)}
            </li>
          ))}
        </ul>
      )}
      {list && list.chat.length > 0 && (
        <>
          <h3>Chat accounts</h3>
          <ul className="device-list">
            {list.chat.map((c) => (
              <li key={c.id} className={c.revoked ? "revoked" : undefined}>
                <div>
                  <strong>{c.name || "unnamed"}</strong>
                  {c.revoked && <span className="badge">revoked</span>}
                </div>
                <div className="sub">
                  {c.channel} · paired {since(c.created)}
                </div>
                <ScopeWords scope={c.scope} />
                {revokeControls(c.id, c.revoked)}
              </li>
            ))}
          </ul>
        </>
      )}
      <p className="footer">A device's rights only ever shrink after pairing. To add a device, show a new code on the machine.</p>
    </section>
  );
}
