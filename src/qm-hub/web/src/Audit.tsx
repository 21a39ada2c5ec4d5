// The audit screen; its list arrives with the client's screens.
export default function Audit() {
  return (
    <section className="audit">
      <h1>Audit</h1>
    </section>
  );
}
