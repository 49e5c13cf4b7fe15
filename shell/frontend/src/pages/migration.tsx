// The migration page; its content comes with the pages of the front end.
export default function Page() {
  return <section className="vw-page vw-page-migration" />;
}
